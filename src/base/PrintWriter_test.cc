/*
 * Drives PrintWriter over real sockets and checks what arrives at the far end, which descriptors
 * stay open and which exceptions come out. Most tests use a Unix socket pair, where the writer
 * gets one end and the test reads, ignores or closes the other. The test of held-back bytes needs
 * a TCP connection instead, with a thread that reads while the writer sends. Writers live in inner
 * blocks where their destructor is part of what is tested.
 */
#include "base/PrintWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/Exception.h"
#include "testing/LoopbackConnect.h"

namespace kelvane {
namespace {

// Two connected ends, each closed with the struct. Failure to make them ends the whole test
// program, so the tests use both ends unchecked.
struct Pair {
  UniqueFd ours, theirs;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    ours.reset(fds[0]);
    theirs.reset(fds[1]);
  }
};

TEST(PrintWriterTest, WritesThroughItsOwnDuplicate) {
  Pair pair;
  {
    PrintWriter out(pair.ours.get());
    EXPECT_NE(out.getDescriptor(), pair.ours.get());
    EXPECT_TRUE(fcntl(out.getDescriptor(), F_GETFD) & FD_CLOEXEC);
    out.print("abc");
    // Offset 2 and length 3 pick "def" out of the middle.
    out.write("xxdefxx", 2, 3);
    PrintWriter moved(std::move(out));  // handed over: out closes nothing
    moved.print("!");
  }
  // The writer's copy is closed, the caller's descriptor is not.
  ASSERT_EQ(write(pair.ours.get(), "?", 1), 1);
  char buf[16];
  ssize_t n = read(pair.theirs.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "abcdef!?");
}

TEST(PrintWriterTest, ABorrowingWriterNeverClosesTheDescriptor) {
  Pair pair;
  {
    PrintWriter out = PrintWriter::borrowing(pair.ours.get());
    EXPECT_EQ(out.getDescriptor(), pair.ours.get());
    out.print("ab");
    PrintWriter other(pair.ours.get());
    // The assignment first closes the duplicate that other held, then takes over the borrowed
    // descriptor together with its not-owned mark, so close() below only releases it.
    other = std::move(out);  // neither the assignment nor the end closes it
    other.print("c");
    other.close();
  }
  // Succeeds only if the descriptor is still open after both writers are gone.
  ASSERT_EQ(write(pair.ours.get(), "!", 1), 1);
  char buf[16];
  ssize_t n = read(pair.theirs.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "abc!");
}

// Bytes held back for the close's segment must all leave with it, over
// TCP, where the holding happens.
TEST(PrintWriterTest, BytesHeldForTheCloseLeaveWithIt) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  // The bind left the port at 0, so the kernel chose one; this reads it back for the client.
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  UniqueFd client = testing::connectToLoopback(ntohs(addr.sin_port));
  ASSERT_TRUE(client.valid());
  UniqueFd server(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.valid());

  const std::string page = "HTTP/1.0 200 OK\r\n\r\n" + std::string(300000, 'x') + "end";
  std::string received;
  // Reads while the page is being sent; otherwise a page larger than the socket buffers would
  // stall the writer until its time limit.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      struct pollfd p = {client.get(), POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;  // bounded: a lost end fails below
      ssize_t n = read(client.get(), buf, sizeof buf);
      if (n <= 0) return;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  {
    PrintWriter out = PrintWriter::borrowing(server.get());
    out.setClosedAfter(true);
    out.print(page);
  }
  // Must come before the join: it sends the held tail and the end of the stream, which lets the
  // reader's read() return 0.
  ASSERT_EQ(shutdown(server.get(), SHUT_WR), 0);
  reader.join();
  EXPECT_EQ(received.size(), page.size());
  EXPECT_TRUE(received == page);
}

TEST(PrintWriterTest, TimesOutWhenThePeerStopsReading) {
  Pair pair;
  // A small send buffer and 4 MiB that nobody reads: send() soon finds no room, and the poll then
  // runs out its 100 ms.
  int small = 4096;
  setsockopt(pair.ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  PrintWriter out(pair.ours.get(), std::chrono::milliseconds(100));
  std::string page(4 * 1024 * 1024, 'x');
  try {
    out.print(page);
    ADD_FAILURE() << "no timeout";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "timeout");
  }
}

TEST(PrintWriterTest, ReturnsQuietlyWhenThePeerIsGone) {
  Pair pair;
  pair.theirs.reset();
  PrintWriter out(pair.ours.get(), std::chrono::milliseconds(1000));
  // Must neither throw nor kill the process with SIGPIPE.
  EXPECT_NO_THROW(out.print(std::string(100000, 'y')));
  EXPECT_NO_THROW(out.print("more"));
}

TEST(PrintWriterTest, DupFailureIsReported) {
  try {
    // Descriptor -1 gives EBADF, which is 9 on Linux. Only the start of the message is compared,
    // leaving the system's error text open.
    PrintWriter out(-1);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message().rfind("PrintWriter::PrintWriter: dup 9 ", 0), 0u) << e.message();
  }
}

}  // namespace
}  // namespace kelvane
