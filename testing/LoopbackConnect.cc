/*
 * Opens a TCP connection to the loopback address, optionally from a chosen source address, and
 * reports failure through an invalid descriptor instead of an exception.
 */
#include "testing/LoopbackConnect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kelvane::testing {

UniqueFd connectToLoopback(int port) { return connectToLoopback(port, ""); }

UniqueFd connectToLoopback(int port, const std::string& source) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The source must be bound before connecting; when it is empty, the system picks the address.
  if (!source.empty()) {
    struct sockaddr_in from = {};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
      return UniqueFd();
  }
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

}  // namespace kelvane::testing
