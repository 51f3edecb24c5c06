// ConnectionThread: serves one accepted connection on a detached thread of
// its own. It waits up to ten seconds for the peer's first byte: a peer that
// speaks first is a browser (HTTP), a silent one a protocol client. Owns its
// Socket; deletes itself (and so closes the connection) when run() ends.
#pragma once

#include <memory>

#include "net/Socket.h"
#include "net/Thread.h"

namespace kelvane {

class ConnectionThread : public Thread {
 public:
  /// How long the peer may stay silent before it counts as a protocol client.
  static constexpr int kFirstByteWaitMs = 10000;

  /// Starts a thread for the connection; if none can be started the
  /// connection is closed at once.
  static void spawn(std::unique_ptr<Socket> socket);

  /// Runs the protocol on the connection (also for an HTTP "KLVP" request).
  static void serveProtocol(Socket& socket);

 protected:
  void run() override;

 private:
  explicit ConnectionThread(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}
  std::unique_ptr<Socket> socket_;
};

}  // namespace kelvane
