/*
 * Opens the listening socket in the order the calls need, socket, option, bind, listen, and then
 * hands out connections one by one. Failures that may pass are retried in both halves; the others
 * end in an Exception.
 */
#include "net/ServerSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"

namespace kelvane {

ServerSocket::ServerSocket(int port, int bindAttempts, std::chrono::milliseconds pause, const Wait& wait)
    : port_(port) {
  fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd_) throw Exception("socket() failed");

  int on = 1;
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
    Log::get().log(1, "SO_REUSEADDR activated");
  } else {
    // Saved at once, since later calls may change errno.
    int err = errno;
    Log::get().log(1, strprintf("set SO_REUSEADDR: errno = %d <%s>", err, errorText(err).c_str()));
  }

  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int attempt = 0;
  while (::bind(fd_.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    if (wait)
      wait(pause);
    else
      std::this_thread::sleep_for(pause);
    // Counted after the pause, so the last failure is also followed by one: 3 attempts with 10 ms
    // take about 30 ms before the throw. A bindAttempts of 0 or less still tries once.
    if (++attempt >= bindAttempts) throw Exception::format("cannot bind socket to port %d", port);
  }
  // With port 0 the kernel picks the port during bind, so the real number has to be read back for
  // port() and the log messages.
  if (port == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd_.get(), reinterpret_cast<struct sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }

  if (::listen(fd_.get(), kBacklog) != 0) throw Exception("listen() failed");
}

std::unique_ptr<Socket> ServerSocket::accept() {
  for (;;) {
    struct sockaddr_storage peer = {};
    socklen_t length = sizeof peer;
    int fd = ::accept4(fd_.get(), reinterpret_cast<struct sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<Socket>(UniqueFd(fd), peer);
    switch (errno) {
      // A signal, or a connection that died before it was taken, or the
      // network errors accept passes on: not a reason to stop serving.
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case ENETUNREACH:
        // Continues the for loop, not the switch: accept4 is called again at once.
        continue;
      // Too many open connections or children for the moment: wait for some
      // to end instead of stopping the whole server.
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM: {
        int err = errno;
        Log::get().log(1, strprintf("accept() failed on port %d: %s", port_, errorText(err).c_str()));
        // Blocks only the calling thread. Without the pause the loop would spin and flood the log
        // for as long as the shortage lasts.
        std::this_thread::sleep_for(kBindPause);
        continue;
      }
      default:
        throw Exception::format("accept() failed on port %d", port_);
    }
  }
}

}  // namespace kelvane
