#include "net/ServerSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/Exception.h"
#include "testing/LoopbackConnect.h"

namespace kelvane {
namespace {

// A listening socket without address reuse that holds a free port.
UniqueFd holdPort(int* port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) abort();
  if (listen(fd.get(), 1) != 0) abort();
  socklen_t len = sizeof addr;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A burst of clients is taken in by the kernel before the daemon accepts
// any: none is left waiting for the kernel's connection retries.
TEST(ServerSocketTest, BurstOfClientsConnectsBeforeAnyIsAccepted) {
  ServerSocket server(0, 1, std::chrono::milliseconds(0));
  constexpr int kClients = 64;
  std::vector<UniqueFd> clients;
  std::vector<struct pollfd> waits;
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    connect(clients.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    waits.push_back({clients.back().get(), POLLOUT, 0});
  }
  // The kernel retries a dropped connection after a second; within half of
  // one, every connection taken in has completed.
  int connected = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (connected < kClients && std::chrono::steady_clock::now() < deadline) {
    for (auto& w : waits) w.revents = 0;
    poll(waits.data(), waits.size(), 50);
    connected = 0;
    for (const auto& w : waits) {
      int error = -1;
      socklen_t length = sizeof error;
      if ((w.revents & POLLOUT) && getsockopt(w.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
        ++connected;
    }
  }
  EXPECT_EQ(connected, kClients);
}

TEST(ServerSocketTest, GivesUpAfterTheLastBindAttempt) {
  int port;
  UniqueFd holder = holdPort(&port);
  try {
    ServerSocket server(port, 3, std::chrono::milliseconds(10));
    ADD_FAILURE() << "bound a port that is held";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "cannot bind socket to port " + std::to_string(port));
  }
}

TEST(ServerSocketTest, BindsAsSoonAsThePortIsFreed) {
  int port;
  UniqueFd holder = holdPort(&port);
  std::thread freer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder.reset();
  });
  std::unique_ptr<ServerSocket> server;
  // Up to 30 s of attempts; it succeeds on the first one after the release.
  EXPECT_NO_THROW(server = std::make_unique<ServerSocket>(port, 600, std::chrono::milliseconds(50)));
  freer.join();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->port(), port);

  UniqueFd client = testing::connectToLoopback(port);
  ASSERT_TRUE(client);
  std::unique_ptr<Socket> accepted = server->accept();
  accepted->setDrainWait(std::chrono::milliseconds(0));
  EXPECT_EQ(accepted->getPeerName(), "127.0.0.1");
  ASSERT_EQ(write(client.get(), "hi", 2), 2);
  EXPECT_TRUE(accepted->getInputStream().available(10000));
  EXPECT_EQ(accepted->getInputStream().read(), 'h');

  server.reset();  // closes the listening socket: the port can be bound again
  EXPECT_NO_THROW(ServerSocket(port, 1, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace kelvane
