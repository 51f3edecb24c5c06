/*
 * Adapts a connected socket to the client channel: lines and input pass through the borrowed
 * Socket, while the copy of its descriptor serves the option and address calls.
 */
#include "server/SocketChannel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/Channel.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/UniqueFd.h"
#include "net/Socket.h"

namespace kelvane {

SocketChannel::SocketChannel(Socket& socket) : socket_(socket), fd_(socket.getDescriptor()) {
  int on = 1;
  // A failure is only logged, as the connection works without keep-alive.
  if (setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
    Log::get().log(1, "setsockopt SO_KEEPALIVE: " + errorText(errno));
}

void SocketChannel::sendLine(const std::string& keyword, const std::string& text) {
  std::string out = keyword + " " + text + "\n";
  // A client that went away is noticed by the next read.
  socket_.sendAll(out);
}

InputStream& SocketChannel::input() { return socket_.getInputStream(); }

std::string SocketChannel::peerAddress() {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // The storage fits other address families, but only IPv4 is turned into text; an IPv6 peer gives
  // "unknown".
  if (fd_ >= 0 && getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      address.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
      Log::get().log(2, std::string("peerName <") + text + "> port = " + std::to_string(ntohs(in->sin_port)));
      return text;
    }
  }
  return "unknown";
}

void SocketChannel::close() {
  // An encrypted session says goodbye first.
  if (Channel* channel = socket_.channel()) channel->close();
  UniqueFd(socket_.release()).reset();
  // Keeps a later peerAddress() from asking about a number the system may have given to another
  // connection.
  fd_ = -1;
}

}  // namespace kelvane
