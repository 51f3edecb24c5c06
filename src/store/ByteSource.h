// ByteSource: where the bytes of an upload come from (the connection's input
// stream in the daemon, a string or a descriptor in tests). Owned by the
// caller; used by the one thread that owns the connection.
#pragma once

#include <cstddef>

namespace kelvane {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// Reads up to max bytes into buf (max > 0). Returns how many were read;
  /// 0 means the end of the input or a read error.
  virtual size_t readSome(char* buf, size_t max) = 0;
};

}  // namespace kelvane
