#include "net/ConnectionPool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/LoopbackConnect.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

std::string readAll(int fd) {
  struct timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

template <typename Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Every connection of a burst is served at the same time (each handler waits
// until all of them are in), the pool shrinks to its idle limit afterwards,
// and a listener that stops accepting ends every thread and is reported.
TEST(ConnectionPoolTest, ServesABurstAtOnceShrinksAndReportsTheEnd) {
  constexpr int kClients = 12;
  constexpr int kMaxIdle = 3;
  auto listener = std::make_unique<ServerSocket>(0, 1, 0ms);
  const int port = listener->port();
  const int listenFd = listener->getDescriptor();

  std::mutex mutex;
  std::condition_variable cv;
  int inside = 0;
  ConnectionPool pool(
      std::move(listener),
      [&](std::unique_ptr<Socket> socket) {
        bool all;
        {
          std::unique_lock<std::mutex> lock(mutex);
          ++inside;
          cv.notify_all();
          all = cv.wait_for(lock, 10s, [&] { return inside >= kClients; });
        }
        const std::string answer = all ? "together\n" : "alone\n";
        (void)!write(socket->getDescriptor(), answer.data(), answer.size());
      },
      kMaxIdle);
  pool.start();

  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      UniqueFd fd = testing::connectToLoopback(port);
      if (fd) answers[i] = readAll(fd.get());
    });
  }
  for (auto& t : clients) t.join();
  for (const std::string& answer : answers) EXPECT_EQ(answer, "together\n");

  EXPECT_TRUE(eventually([&] { return pool.threads() == pool.idleThreads(); }));
  EXPECT_LE(pool.threads(), kMaxIdle);
  EXPECT_GE(pool.idleThreads(), 1);

  // A shut-down listening socket makes accept() fail for good.
  ASSERT_EQ(shutdown(listenFd, SHUT_RDWR), 0);
  Exception failure = pool.waitForFailure();
  EXPECT_EQ(failure.message(), "accept() failed on port " + std::to_string(port));
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
}

}  // namespace
}  // namespace kelvane
