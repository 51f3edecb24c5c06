#include "net/Socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace kelvane {
namespace {

struct Pair {
  UniqueFd ours, theirs;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    ours.reset(fds[0]);
    theirs.reset(fds[1]);
  }
};

// Reads from fd until end of data; false when nothing came within 10 s.
bool waitForEnd(int fd) {
  char buf[256];
  for (int i = 0; i < 1000; ++i) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
  return false;
}

TEST(SocketTest, CloseDrainsWhileThePeerKeepsSending) {
  Pair pair;
  auto socket = std::make_unique<Socket>(std::move(pair.ours));
  socket->setDrainWait(std::chrono::milliseconds(3000));
  // The peer goes on sending after we are done; every piece must still be
  // taken (no EPIPE), and it must see the end of our data.
  std::atomic<int> failedSends{0};
  int peer = pair.theirs.get();
  std::thread sender([&] {
    std::string piece(10000, 'p');
    for (int i = 0; i < 20; ++i) {
      if (send(peer, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size()))
        ++failedSends;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    shutdown(peer, SHUT_WR);
  });
  std::thread closer([&] { socket.reset(); });
  EXPECT_TRUE(waitForEnd(peer));  // our side was shut down at once
  sender.join();
  closer.join();
  EXPECT_EQ(failedSends.load(), 0);
}

TEST(SocketTest, CloseGivesUpOnASilentPeer) {
  Pair pair;
  auto socket = std::make_unique<Socket>(std::move(pair.ours));
  socket->setDrainWait(std::chrono::milliseconds(100));
  socket.reset();  // returns after the short drain wait
  char c;
  EXPECT_EQ(read(pair.theirs.get(), &c, 1), 0);  // closed
}

TEST(SocketTest, ReleasedDescriptorIsNotClosed) {
  Pair pair;
  int fd;
  {
    Socket socket(std::move(pair.ours));
    fd = socket.release();
    EXPECT_EQ(socket.getDescriptor(), -1);
  }
  UniqueFd owned(fd);
  ASSERT_EQ(write(owned.get(), "x", 1), 1);  // still open, still connected
  char c;
  ASSERT_EQ(read(pair.theirs.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST(SocketTest, PeerNameIsUnknownWithoutAnAddress) {
  Pair pair;
  Socket socket(std::move(pair.ours));
  socket.setDrainWait(std::chrono::milliseconds(0));
  EXPECT_EQ(socket.getPeerName(), "unknown");
}

}  // namespace
}  // namespace kelvane
