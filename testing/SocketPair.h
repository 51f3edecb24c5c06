// socketPair: two connected local stream sockets, for a test that serves one
// end in its own process (a protocol handler, a page server) and talks on the
// other, with no daemon and no port.
#pragma once

#include <memory>

#include "base/UniqueFd.h"
#include "net/Socket.h"

namespace kelvane::testing {

struct SocketPair {
  UniqueFd client;                 // the peer's end
  std::unique_ptr<Socket> server;  // the end a server serves
};

/// Throws std::runtime_error when no pair can be made.
SocketPair socketPair();

}  // namespace kelvane::testing
