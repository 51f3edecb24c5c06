// PageServices: what the page server's requests share: the configuration,
// the producers of the built parts, the watch on the files looked into,
// which files may be sent and the page files kept in memory. Made once by
// the composition root (a test makes its own); outlives every request.
#pragma once

#include <atomic>

#include "base/PathWatch.h"
#include "web/FileCache.h"
#include "web/PageRegistry.h"
#include "web/ServableFiles.h"

namespace kelvane {

class Config;

class PageServices {
 public:
  explicit PageServices(Config& config) : config(config) {}
  PageServices(const PageServices&) = delete;
  PageServices& operator=(const PageServices&) = delete;

  Config& config;
  PathWatch pathWatch;
  ServableFiles servableFiles{pathWatch};
  FileCache files{pathWatch};
  PageRegistry pages;
  std::atomic<int> statusPages{0};  // status pages built
};

}  // namespace kelvane
