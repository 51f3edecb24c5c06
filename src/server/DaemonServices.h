// DaemonServices: the composition root. The daemon's long-lived objects,
// made once by runDaemon (or by a test or fuzz target for its own scratch
// instance) and handed by reference to what needs them: the protocol
// handler, the page server, the status pages. Made with new and never
// destroyed: detached connection threads may still use them while the
// process exits.
#pragma once

#include <memory>

#include "server/History.h"
#include "server/Server.h"

namespace kelvane {

class ApiService;
class Config;

class DaemonServices {
 public:
  explicit DaemonServices(Config& config);
  ~DaemonServices();
  DaemonServices(const DaemonServices&) = delete;
  DaemonServices& operator=(const DaemonServices&) = delete;

  /// What a protocol connection works with.
  Server::Services protocol();

  Config& config;
  History history;
  /// The job API under "/api/", made by runDaemon once the services exist;
  /// none in a scratch instance (the pages then have no API).
  std::unique_ptr<ApiService> api;
};

}  // namespace kelvane
