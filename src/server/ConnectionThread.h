// ConnectionThread: the work of a connection thread, serving one accepted
// connection on the calling thread (one of the connection pool's). It waits
// up to ten seconds for the peer's first byte: a peer that speaks first is a
// browser (HTTP), a silent one a protocol client. Nothing a connection
// throws leaves it.
#pragma once

#include <memory>

#include "net/Socket.h"

namespace kelvane {

class DaemonServices;

class ConnectionThread {
 public:
  /// How long the peer may stay silent before it counts as a protocol client.
  static constexpr int kFirstByteWaitMs = 10000;

  /// Serves the connection to its end and closes it.
  static void serve(std::unique_ptr<Socket> socket, DaemonServices& services);

  /// Runs the protocol on the connection (also for an HTTP "KLVP" request).
  static void serveProtocol(Socket& socket, DaemonServices& services);
};

}  // namespace kelvane
