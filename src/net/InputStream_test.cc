#include "net/InputStream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/UniqueFd.h"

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
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(theirs.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

TEST(InputStreamTest, ReadsBytesAsUnsignedValuesAndEndsWithMinusOne) {
  Pair pair;
  pair.send(std::string("a\x80\xff", 3));
  pair.theirs.reset();
  InputStream in(pair.ours.get(), 16);
  EXPECT_EQ(in.read(), 'a');
  EXPECT_EQ(in.read(), 128);
  EXPECT_EQ(in.read(), 255);
  EXPECT_EQ(in.read(), -1);
  EXPECT_EQ(in.read(), -1);
}

// Look-ahead: mark(limit), read up to limit bytes, reset, and the same
// bytes come again, whether they were buffered or fetched by a refill
// (which must keep the marked bytes).
TEST(InputStreamTest, MarkResetGivesTheSameBytesAgain) {
  struct Case {
    const char* name;
    size_t capacity;
    size_t consumedBeforeMark;  // bytes read before mark()
    size_t limit;               // mark limit = bytes read before reset()
  } cases[] = {
      {"one buffered byte", 16, 0, 1},           {"one byte fetched by a refill", 4, 4, 1},
      {"one byte at the start", 4, 0, 1},        {"refill moves the marked bytes to the front", 4, 3, 2},
      {"several bytes across refills", 4, 2, 6},
  };
  const std::string data = "0123456789";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    InputStream in(pair.ours.get(), c.capacity);
    // The first piece alone, so that the first refill stops at its end.
    pair.send(data.substr(0, c.capacity));
    for (size_t i = 0; i < c.consumedBeforeMark; ++i) ASSERT_EQ(in.read(), data[i]);
    in.mark(c.limit);
    std::string first;
    for (size_t i = 0; i < c.limit; ++i) {
      if (c.consumedBeforeMark + i == c.capacity) pair.send(data.substr(c.capacity));
      first += static_cast<char>(in.read());
    }
    EXPECT_EQ(first, data.substr(c.consumedBeforeMark, c.limit));
    in.reset();
    std::string again;
    for (size_t i = 0; i <= c.limit; ++i) again += static_cast<char>(in.read());
    EXPECT_EQ(again, data.substr(c.consumedBeforeMark, c.limit + 1));
  }
}

TEST(InputStreamTest, MarkGrowsBufferToKeepLimitBytes) {
  Pair pair;
  std::string data(3000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  pair.send(data);
  pair.theirs.reset();
  InputStream in(pair.ours.get(), 8);
  in.mark(2500);
  for (size_t i = 0; i < 2500; ++i) ASSERT_EQ(in.read(), static_cast<unsigned char>(data[i]));
  in.reset();
  for (size_t i = 0; i < 2600; ++i) ASSERT_EQ(in.read(), static_cast<unsigned char>(data[i]));
}

TEST(InputStreamTest, ResetPastTheLimitDropsTheMark) {
  Pair pair;
  pair.send("abcdef");
  InputStream in(pair.ours.get(), 16);
  in.mark(1);
  EXPECT_EQ(in.read(), 'a');
  EXPECT_EQ(in.read(), 'b');
  in.reset();  // two bytes read past a mark of one: stays
  EXPECT_EQ(in.read(), 'c');
  in.reset();  // mark is gone: nothing happens
  EXPECT_EQ(in.read(), 'd');
}

TEST(InputStreamTest, BulkReadTakesBufferedBytesFirst) {
  Pair pair;
  pair.send("hello world");
  pair.theirs.reset();
  InputStream in(pair.ours.get(), 64);
  EXPECT_EQ(in.read(), 'h');
  char buf[64];
  long n = in.read(buf, 4);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(buf, 4), "ello");
  n = in.read(buf, sizeof buf);
  ASSERT_EQ(n, 6);
  EXPECT_EQ(std::string(buf, 6), " world");
  EXPECT_EQ(in.read(buf, sizeof buf), -1);
}

// An upload reads far more than the buffer holds: such a read goes to the
// caller's memory in one system call, behind what was buffered, and a mark
// still keeps its bytes.
TEST(InputStreamTest, LargeReadsBypassTheBufferButKeepOrderAndMarks) {
  Pair pair;
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>('a' + i % 26);
  pair.send(data);
  InputStream in(pair.ours.get(), 64);
  EXPECT_EQ(in.read(), 'a');  // fills the buffer: 63 bytes stay in it
  std::string got;
  char buf[4096];
  long n = in.read(buf, sizeof buf);
  ASSERT_EQ(n, 63);  // the buffered bytes first, on their own
  got.append(buf, static_cast<size_t>(n));
  n = in.read(buf, sizeof buf);
  ASSERT_GT(n, 64) << "a large read went through the 64-byte buffer";
  got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(in.buffered(), 0u);
  in.mark(2000);
  n = in.read(buf, sizeof buf);  // with a mark: through the buffer, kept
  ASSERT_GT(n, 4);
  in.reset();
  long again = in.read(buf, 4);
  ASSERT_EQ(again, 4);
  EXPECT_EQ(std::string(buf, 4), data.substr(1 + got.size(), 4));
  EXPECT_EQ(got, data.substr(1, got.size()));
}

TEST(InputStreamTest, AvailableReportsWaitingInput) {
  Pair pair;
  InputStream in(pair.ours.get(), 16);
  EXPECT_FALSE(in.available(50));  // silent peer: false after the wait
  pair.send("ab");
  EXPECT_TRUE(in.available(10000));  // returns at once, data is there
  EXPECT_EQ(in.read(), 'a');
  EXPECT_TRUE(in.available(0));  // 'b' is buffered
  EXPECT_EQ(in.read(), 'b');
  EXPECT_FALSE(in.available(0));
  // What the test takes in keeps a mark's bytes: "cd" is read back whole.
  pair.send("cd");
  ASSERT_TRUE(in.available(10000));
  in.mark(8);
  EXPECT_EQ(in.read(), 'c');
  pair.send("e");
  EXPECT_EQ(in.read(), 'd');
  EXPECT_TRUE(in.available(10000));
  in.reset();
  EXPECT_EQ(in.read(), 'c');
  EXPECT_EQ(in.read(), 'd');
  EXPECT_EQ(in.read(), 'e');
  pair.theirs.reset();
  EXPECT_TRUE(in.available(10000));  // the end of data is readable too
  EXPECT_EQ(in.read(), -1);
}

TEST(InputStreamTest, WorksOnDescriptorsAbove1024) {
  Pair pair;
  UniqueFd high(fcntl(pair.ours.get(), F_DUPFD_CLOEXEC, 2000));
  if (!high) GTEST_SKIP() << "descriptor limit too low";
  InputStream in(high.get(), 16);
  EXPECT_FALSE(in.available(10));
  pair.send("z");
  EXPECT_TRUE(in.available(10000));
  EXPECT_EQ(in.read(), 'z');
}

// A peer that sends a little and then stays silent must not hold the reader
// past its deadline: the silence reads as the end of the data.
TEST(InputStreamTest, DeadlineEndsTheWaitForASilentPeer) {
  Pair pair;
  pair.send("ab");
  InputStream in(pair.ours.get(), 16);
  in.setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  EXPECT_EQ(in.read(), 'a');
  EXPECT_EQ(in.read(), 'b');
  // Bound the test itself: if the deadline is not kept, the peer's close
  // after ten seconds ends the read and the flag tells.
  std::atomic<bool> released{false};
  std::atomic<bool> done{false};
  std::thread guard([&] {
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) {
      released = true;
      shutdown(pair.theirs.get(), SHUT_WR);
    }
  });
  EXPECT_EQ(in.read(), -1);
  char buf[4096];
  EXPECT_EQ(in.read(buf, sizeof buf), -1);  // a large read goes by the deadline too
  done = true;
  guard.join();
  EXPECT_FALSE(released) << "the read waited for the peer's close";

  // Without a deadline the reader waits for data as before.
  in.clearDeadline();
  pair.send("c");
  EXPECT_EQ(in.read(), 'c');
}

// A body that keeps coming, however slowly, is read to its end; a pause
// longer than the idle time-out ends it, long before any overall deadline.
TEST(InputStreamTest, IdleTimeoutEndsOnlyAStalledPeer) {
  Pair pair;
  InputStream in(pair.ours.get(), 16);
  in.setIdleTimeout(std::chrono::milliseconds(300));
  std::thread slow([&] {
    for (char c : std::string("xyz")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pair.send(std::string(1, c));
    }
  });
  EXPECT_EQ(in.read(), 'x');
  EXPECT_EQ(in.read(), 'y');
  EXPECT_EQ(in.read(), 'z');
  slow.join();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(in.read(), -1);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(5));
  in.clearIdleTimeout();
  pair.send("w");
  EXPECT_EQ(in.read(), 'w');
}

}  // namespace
}  // namespace kelvane
