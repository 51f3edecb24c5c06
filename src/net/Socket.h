// Socket: one accepted connection. Owns its descriptor and a 4096-byte
// InputStream on it; closes gracefully (shutdown, drain, close) when
// destroyed unless released. Belongs to one connection thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>

#include "base/UniqueFd.h"
#include "net/InputStream.h"

namespace kelvane {

class Socket {
 public:
  static constexpr size_t kBufferSize = 4096;
  static constexpr std::chrono::milliseconds kDrainWait{10000};

  /// Takes ownership of the connected descriptor fd.
  explicit Socket(UniqueFd fd);
  /// Also takes the peer's address as accept() gave it.
  Socket(UniqueFd fd, const struct sockaddr_storage& peer);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  InputStream& getInputStream() { return input_; }
  /// The descriptor (-1 once released).
  int getDescriptor() const { return fd_.get(); }
  /// The peer's address as text (as accept gave it, else asked of the
  /// descriptor); "unknown" when it cannot be had.
  const std::string& getPeerName();

  /// Gives the descriptor up: the socket never touches it again and its
  /// destruction closes nothing. Returns the descriptor, which now belongs
  /// to the caller (or has already been closed by it).
  int release() { return fd_.release(); }

  /// How long the close waits for more input from the peer (tests shorten it).
  void setDrainWait(std::chrono::milliseconds wait) { drainWait_ = wait; }

 private:
  UniqueFd fd_;
  InputStream input_;
  std::string peerName_ = "unknown";
  bool peerKnown_ = false;
  std::chrono::milliseconds drainWait_ = kDrainWait;
};

}  // namespace kelvane
