// ServerSocket: the listening TCP socket on all local IPv4 addresses. Binds
// patiently (an old instance may still hold the port). Lives for the whole
// process; the connection pool's threads accept on it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/UniqueFd.h"
#include "net/Socket.h"

namespace kelvane {

class ServerSocket {
 public:
  static constexpr int kBindAttempts = 600;
  static constexpr std::chrono::milliseconds kBindPause{1000};
  /// Connections the kernel completes before they are accepted. Beyond it
  /// a burst of clients is not refused but left to the kernel's connection
  /// retries, seconds apart: a browser hangs instead of being answered, and
  /// a protocol client instead of hearing why it is refused.
  static constexpr int kBacklog = 128;

  /// How a pause between two bind attempts is spent (it may end early).
  using Wait = std::function<void(std::chrono::milliseconds pause)>;

  /// Creates, binds (bindAttempts tries, each failure followed by pause,
  /// spent in wait: sleeping when none is given) and listens. Port 0 takes a
  /// free port (see port()). Throws Exception "socket() failed", "cannot
  /// bind socket to port N" or "listen() failed".
  explicit ServerSocket(int port, int bindAttempts = kBindAttempts,
                        std::chrono::milliseconds pause = kBindPause, const Wait& wait = nullptr);
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;
  /// Closes the listening socket (the daemon's one lives until exit).
  ~ServerSocket() = default;

  /// Waits for the next connection. Connections that die before they are
  /// taken, signals and a shortage of descriptors or memory (logged, retried
  /// after a pause) do not end it. Throws Exception "accept() failed on
  /// port N" on any other failure.
  std::unique_ptr<Socket> accept();

  int port() const { return port_; }
  int getDescriptor() const { return fd_.get(); }

 private:
  int port_;
  UniqueFd fd_;
};

}  // namespace kelvane
