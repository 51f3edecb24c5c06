// StreamByteSource: the bytes of an upload from a connection's buffered
// InputStream: the one entry for uploads that arrive over a connection (the
// protocol's putFile and putTrack, an HTTP request body of a known length).
// What the stream has buffered comes first. When the stream reads its
// descriptor as it is (a plain socket or pipe, no channel such as an
// encrypted session), the rest may be spliced from it into the store's pipe
// with no copy through user space; otherwise it is read in large pieces
// through the stream (and its channel). The stream's deadline, if set,
// bounds every wait.
// Owned by the caller; used by the connection's thread.
#pragma once

#include <cstddef>
#include <vector>

#include "store/ByteSource.h"

namespace kelvane {

class InputStream;

class StreamByteSource : public ByteSource {
 public:
  /// REQUIRES: in outlives the source.
  explicit StreamByteSource(InputStream& in);

  /// Gathers max bytes (fewer only at the end of the input), so that a
  /// piece of an upload costs one admission and one write.
  size_t readSome(char* buf, size_t max) override;
  bool canSplice() const override;
  size_t spliceSome(int pipeFd, size_t max) override;

 private:
  /// Moves up to max bytes into the pipe through memory: what the stream
  /// holds, or (when the descriptor takes no splice) what one read gives.
  size_t copyIntoPipe(int pipeFd, size_t max);

  InputStream& in_;
  bool spliceable_ = false;     // the descriptor is a socket or a pipe
  bool spliceRefused_ = false;  // the descriptor said EINVAL once
  std::vector<char> bounce_;    // for copyIntoPipe, made on first use
};

}  // namespace kelvane
