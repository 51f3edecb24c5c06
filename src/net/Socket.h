// Socket: one accepted connection. Owns its descriptor, a 4096-byte
// InputStream on it and, once the peer asked for encryption, the Channel
// that every byte then passes through; closes gracefully (the channel's
// close note, shutdown, drain, close) when destroyed unless released.
// Belongs to one connection thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/Channel.h"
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

  /// From now on every byte is read and written through channel (an
  /// encrypted session on this socket's descriptor).
  void setChannel(std::unique_ptr<Channel> channel);
  /// The channel, or nullptr for a plain connection.
  Channel* channel() const { return channel_.get(); }

  /// Sends all of text, waiting for room without a limit as a blocking
  /// send does; a failing connection ends it quietly (the next read sees).
  void sendAll(const std::string& text);

  /// How long the close waits for more input from the peer (tests shorten it).
  void setDrainWait(std::chrono::milliseconds wait) { drainWait_ = wait; }

 private:
  UniqueFd fd_;
  std::unique_ptr<Channel> channel_;  // declared before input_, which uses it
  InputStream input_;
  std::string peerName_ = "unknown";
  bool peerKnown_ = false;
  std::chrono::milliseconds drainWait_ = kDrainWait;
};

}  // namespace kelvane
