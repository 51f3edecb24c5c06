// Where one HTTP request ends on a kept API connection: a refusal that
// leaves a body unread, or an upload that stalls, must end the connection,
// so that no byte of a body is ever read as a request (behind a proxy that
// would let one client smuggle requests into another's connection). And the
// stall bound is the documented one.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "testing/ApiClient.h"
#include "testing/Daemon.h"
#include "testing/LoopbackConnect.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool sendText(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

/// What the server sends until it closes or the time is up; *closed tells
/// which it was.
std::string readUntilClosed(int fd, std::chrono::milliseconds timeout, bool* closed) {
  std::string text;
  *closed = false;
  const auto end = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return text;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return text;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      return text;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A request smuggled in the body of one the server refuses must never be
// answered: the connection ends with the refusal.
TEST(HttpFramingTest, RefusalThatLeavesABodyUnreadEndsTheConnection) {
  Daemon daemon;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(daemon.port()) + "\r\n";
  const std::string smuggled = "GET /api/info HTTP/1.1\r\n" + host + "\r\n";
  std::string manyHeaders;
  for (int i = 0; i < 70; ++i) manyHeaders += "X-Filler-" + std::to_string(i) + ": x\r\n";
  const struct {
    const char* what;
    std::string request;
  } kCases[] = {
      // The length is among the header lines beyond the bound (431).
      {"headers too large", "POST /api/login HTTP/1.1\r\n" + host + manyHeaders +
                                "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
      {"length that is no number",
       "POST /api/login HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n\r\n" + smuggled},
      {"JSON body too large",
       "POST /api/login HTTP/1.1\r\n" + host + "Content-Length: 70000\r\n\r\n" + smuggled},
      {"upload without a log-in", "PUT /api/files/a.bin HTTP/1.1\r\n" + host + "Content-Length: " +
                                      std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    UniqueFd fd = connectToLoopback(daemon.port());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(sendText(fd.get(), c.request));
    bool closed = false;
    std::string answer = readUntilClosed(fd.get(), 10s, &closed);
    EXPECT_EQ(countOf(answer, "HTTP/1."), 1) << answer;
    EXPECT_EQ(answer.find("anonymousUse"), std::string::npos) << "the body was served: " << answer;
    EXPECT_TRUE(closed) << answer;
  }
}

// An upload that stalls fails after the documented 30 seconds (not after
// the stall has been waited out again by the skip of the rest), and what the
// peer sends later is not read as a request.
TEST(HttpFramingTest, StalledUploadFailsAfterThirtySecondsAndEndsTheConnection) {
  Daemon daemon;
  ApiClient api(daemon.port());
  ASSERT_EQ(api.login("", "").status, 200);
  ASSERT_EQ(api.post("/api/sessions", "{\"name\":\"stall\"}").status, 201);
  UniqueFd fd = connectToLoopback(daemon.port());
  ASSERT_TRUE(fd);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(daemon.port()) + "\r\n";
  ASSERT_TRUE(sendText(fd.get(), "PUT /api/files/slow.bin HTTP/1.1\r\n" + host +
                                     "Cookie: klvtoken=" + api.token() +
                                     "\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 's')));
  const auto start = Clock::now();
  bool closed = false;
  std::string answer = readUntilClosed(fd.get(), 60s, &closed);
  const auto took = Clock::now() - start;
  EXPECT_NE(answer.find(" 400 "), std::string::npos) << answer;
  EXPECT_GE(took, 28s);
  EXPECT_LE(took, 45s) << "the stall took " << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                       << " s";
  if (!closed) {
    // A request sent after the stall must get no answer.
    ASSERT_TRUE(sendText(fd.get(), "GET /api/info HTTP/1.1\r\n" + host + "\r\n"));
    std::string more = readUntilClosed(fd.get(), 5s, &closed);
    EXPECT_EQ(more.find("anonymousUse"), std::string::npos) << more;
  }
  EXPECT_TRUE(closed);
  // The log-in goes on.
  EXPECT_EQ(api.get("/api/session").status, 200);
}

}  // namespace
}  // namespace kelvane::testing
