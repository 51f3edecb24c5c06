#include "store/StreamByteSource.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/Channel.h"
#include "base/UniqueFd.h"
#include "net/InputStream.h"
#include "store/UploadPipe.h"

namespace kelvane {
namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + i / 509);
  return s;
}

// A connection: the test's end sends from a thread of its own (the bytes
// exceed what a socket buffers).
struct Connection {
  UniqueFd ours, theirs;
  std::thread sender;
  Connection() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    ours.reset(fds[0]);
    theirs.reset(fds[1]);
  }
  void send(std::string bytes) {
    sender = std::thread([this, bytes = std::move(bytes)] {
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::write(theirs.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    });
  }
  ~Connection() {
    if (sender.joinable()) sender.join();
  }
};

// A channel that passes the descriptor's bytes on as they are: the stream
// then reads through it as through an encrypted session.
class PassThroughChannel : public Channel {
 public:
  explicit PassThroughChannel(int fd) : fd_(fd) {}
  int descriptor() const override { return fd_; }
  long receive(char* dst, size_t len) override {
    ssize_t n = ::recv(fd_, dst, len, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : 0;
    return n;
  }
  long transmit(const char* src, size_t len) override { return ::send(fd_, src, len, 0); }
  short waitEvents() const override { return POLLIN; }
  bool hasPending() const override { return false; }
  void close() override {}

 private:
  int fd_;
};

std::string readLine(InputStream& in) {
  std::string line;
  for (int c = in.read(); c >= 0 && c != '\n'; c = in.read()) line += static_cast<char>(c);
  return line;
}

// The command line is read through the stream's buffer, which then holds
// the first bytes of the upload: they must come first, whichever way the
// rest is taken, and the stream must be in step for the next line.
TEST(StreamByteSourceTest, UploadAfterACommandLineArrivesWholeAndInStep) {
  const std::string payload = pattern(300000);
  for (bool splice : {true, false}) {
    SCOPED_TRACE(splice ? "spliced into a pipe" : "read through a channel");
    Connection c;
    c.send("putFile x 300000 644 0\n" + payload + "NEXT\n");
    InputStream in(c.ours.get(), 4096);
    PassThroughChannel channel(c.ours.get());
    if (!splice) in.setChannel(&channel);
    ASSERT_EQ(readLine(in), "putFile x 300000 644 0");
    ASSERT_GT(in.buffered(), 0u);
    StreamByteSource source(in);
    EXPECT_EQ(source.canSplice(), splice);
    std::string got;
    if (splice) {
      UploadPipe pipe;
      if (pipe.capacity() < payload.size()) GTEST_SKIP() << "pipes here hold too little";
      while (got.size() < payload.size()) {
        size_t moved = source.spliceSome(pipe.writeFd(), payload.size() - got.size());
        ASSERT_GT(moved, 0u);
        std::string piece(moved, '\0');
        ASSERT_EQ(::read(pipe.readFd(), piece.data(), moved), static_cast<ssize_t>(moved));
        got += piece;
      }
    } else {
      got.resize(payload.size());
      ASSERT_EQ(source.readSome(got.data(), got.size()), payload.size());  // gathered whole
    }
    EXPECT_TRUE(got == payload);
    EXPECT_EQ(readLine(in), "NEXT");
  }
}

TEST(StreamByteSourceTest, SpliceEndsAtTheEndOfInputAndAtTheStreamsDeadline) {
  UploadPipe pipe;
  ASSERT_GT(pipe.capacity(), 0u);
  {
    Connection c;
    c.send("ab");
    InputStream in(c.ours.get(), 4096);
    StreamByteSource source(in);
    c.sender.join();
    c.theirs.reset();
    size_t moved = 0;
    for (int i = 0; i < 3 && moved < 2; ++i) moved += source.spliceSome(pipe.writeFd(), 100);
    EXPECT_EQ(moved, 2u);
    EXPECT_EQ(source.spliceSome(pipe.writeFd(), 100), 0u);  // closed: the end
  }
  // A silent peer holds the splice only until the deadline. Bounded: if it
  // is not kept, the peer's shutdown after ten seconds ends the wait.
  Connection c;
  InputStream in(c.ours.get(), 4096);
  in.setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  StreamByteSource source(in);
  std::atomic<bool> done{false}, released{false};
  std::thread guard([&] {
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) {
      released = true;
      shutdown(c.theirs.get(), SHUT_WR);
    }
  });
  EXPECT_EQ(source.spliceSome(pipe.writeFd(), 100), 0u);
  done = true;
  guard.join();
  EXPECT_FALSE(released) << "the splice waited past the deadline";
}

}  // namespace
}  // namespace kelvane
