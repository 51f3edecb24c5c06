// ConnectionThread: the work of a connection thread, serving one accepted
// connection on the calling thread (one of the connection pool's). It waits
// up to ten seconds for the peer's first byte: a peer that speaks first is a
// browser (HTTP), a silent one a protocol client, and one whose first byte
// opens a TLS handshake is encrypted (the handshake within the same ten
// seconds) before the same decision is made inside the session. Until the
// peer has shown who it is (its request read, or its login) the connection
// holds a place of its address in the PeerAdmission. Nothing a connection
// throws leaves it.
#pragma once

#include <memory>

#include "net/PeerAdmission.h"
#include "net/Socket.h"

namespace kelvane {

class DaemonServices;

class ConnectionThread {
 public:
  /// How long the peer may stay silent before it counts as a protocol client.
  static constexpr int kFirstByteWaitMs = 10000;

  /// Serves the connection to its end and closes it (encrypted as the
  /// services' security says); a peer that already holds all its places in
  /// services.admission is closed at once.
  static void serve(std::unique_ptr<Socket> socket, DaemonServices& services);

  /// Runs the protocol on the connection (also for an HTTP "KLVP" request);
  /// the ticket is given back once the client has logged in.
  static void serveProtocol(Socket& socket, DaemonServices& services, PeerAdmission::Ticket ticket);
};

}  // namespace kelvane
