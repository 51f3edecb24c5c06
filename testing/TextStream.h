// TextStream: an InputStream that reads a fixed text and then ends, for
// parser tests (the text goes through a pipe, so it must fit in one).
#pragma once

#include <string>

#include "base/UniqueFd.h"
#include "net/InputStream.h"

namespace kelvane::testing {

class TextStream {
 public:
  /// REQUIRES: text.size() <= 65536 (one pipe buffer).
  explicit TextStream(const std::string& text, size_t bufferSize = 4096);
  InputStream& in() { return in_; }

 private:
  UniqueFd readEnd_;
  InputStream in_;
};

}  // namespace kelvane::testing
