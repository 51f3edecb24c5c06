// SocketChannel: a protocol client on its TCP connection. Lines are sent
// with one write each; input is the socket's stream. Turns on TCP
// keep-alive so that a client that vanished without a word is noticed.
// Belongs to the connection's thread; the socket must outlive it.
#pragma once

#include "server/ClientChannel.h"

namespace kelvane {

class Socket;

class SocketChannel : public ClientChannel {
 public:
  explicit SocketChannel(Socket& socket);

  void sendLine(const std::string& keyword, const std::string& text) override;
  InputStream& input() override;
  std::string peerAddress() override;
  /// Closes the descriptor (the socket lets go of it, so it is never
  /// closed twice).
  void close() override;

 private:
  Socket& socket_;
  int fd_;
};

}  // namespace kelvane
