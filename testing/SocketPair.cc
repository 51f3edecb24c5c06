/*
 * Makes a connected local stream pair and hands out one end as a plain descriptor, the other
 * wrapped in a Socket.
 */
#include "testing/SocketPair.h"

#include <sys/socket.h>

#include <stdexcept>

namespace kelvane::testing {

SocketPair socketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("socketpair failed");
  SocketPair pair;
  pair.client.reset(fds[0]);
  pair.server = std::make_unique<Socket>(UniqueFd(fds[1]));
  return pair;
}

}  // namespace kelvane::testing
