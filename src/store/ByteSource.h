// ByteSource: where the bytes of an upload come from: the connection's input
// stream in the daemon (StreamByteSource; the one entry for every upload that
// arrives over a connection, whatever its protocol), an export file, a string
// or a descriptor in tests. A source whose bytes come from a descriptor as
// they are may also hand them to a pipe without a copy through user space
// (spliceSome); one that decodes them (TLS, memory) reads only. Owned by the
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

  /// True when spliceSome may be used for the rest of this source.
  virtual bool canSplice() const { return false; }
  /// Moves up to max bytes (max > 0) into the pipe pipeFd, bytes the source
  /// holds in a buffer of its own first, without copying the rest through
  /// user space. Returns how many were moved; 0 means the end of the input
  /// or a read error. REQUIRES: canSplice(), and the pipe has room for max
  /// more bytes (so the call never waits for the pipe).
  virtual size_t spliceSome(int /*pipeFd*/, size_t /*max*/) { return 0; }
};

}  // namespace kelvane
