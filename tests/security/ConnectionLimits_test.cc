// What peers may hold of the main port once they are past their start: API
// connections kept open between requests and event streams, each counted
// per client and in all (event streams per log-in too), and the descriptors
// kept for the clients already served, so that a flood of held connections
// leaves every new client refused with a text and every served one working.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/Accounts.h"
#include "testing/ApiClient.h"
#include "testing/Daemon.h"
#include "testing/LoopbackConnect.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Daemon::Options withConfig(std::map<std::string, std::string> config) {
  Daemon::Options options;
  options.config = std::move(config);
  return options;
}

bool sendText(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

/// Reads until the header's empty line (or the time is up); the header.
std::string readHeader(int fd, std::chrono::milliseconds timeout = 10s) {
  std::string text;
  const auto end = Clock::now() + timeout;
  while (text.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    struct pollfd p = {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

int statusOf(const std::string& header) {
  return header.rfind("HTTP/", 0) == 0 && header.size() > 12 ? atoi(header.c_str() + 9) : 0;
}

/// True when the server closes fd within the time.
bool closedWithin(int fd, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    struct pollfd p = {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

/// A keep-alive API request on a new connection from source; the
/// connection and the answer's header.
struct Kept {
  UniqueFd fd;
  std::string header;
};
Kept keptRequest(int port, const std::string& source) {
  Kept k{connectToLoopback(port, source), ""};
  if (!k.fd) return k;
  sendText(k.fd.get(), "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  k.header = readHeader(k.fd.get());
  return k;
}
bool keptOpen(const Kept& k) {
  return statusOf(k.header) == 200 && k.header.find("Connection: close") == std::string::npos &&
         !closedWithin(k.fd.get(), 300ms);
}

TEST(ConnectionLimitsTest, KeptConnectionsAreCappedPerClientAndInAll) {
  Daemon daemon(withConfig({{"maxKeptConnectionsPerPeer", "2"}, {"maxKeptConnections", "3"}}));
  const int port = daemon.port();
  std::vector<Kept> kept;
  for (int i = 0; i < 2; ++i) {
    kept.push_back(keptRequest(port, "127.0.0.1"));
    EXPECT_TRUE(keptOpen(kept.back())) << i << ": " << kept.back().header;
  }
  // The client's third is answered, and ended by its answer.
  Kept third = keptRequest(port, "127.0.0.1");
  EXPECT_EQ(statusOf(third.header), 200);
  EXPECT_NE(third.header.find("Connection: close"), std::string::npos) << third.header;
  EXPECT_TRUE(closedWithin(third.fd.get(), 2s));
  // Another client gets one until all hold three.
  kept.push_back(keptRequest(port, "127.0.0.2"));
  EXPECT_TRUE(keptOpen(kept.back())) << kept.back().header;
  Kept over = keptRequest(port, "127.0.0.3");
  EXPECT_EQ(statusOf(over.header), 200);
  EXPECT_TRUE(closedWithin(over.fd.get(), 2s));
  // A place given back is taken again.
  kept.front().fd.reset();
  std::this_thread::sleep_for(300ms);
  Kept again = keptRequest(port, "127.0.0.1");
  EXPECT_TRUE(keptOpen(again)) << again.header;
}

/// Logs in anonymously from source and starts a job (a blank, which needs
/// no session slot) that waits for a disc or a drive.
void startWaitingJob(ApiClient& api, const std::string& source) {
  api.setSource(source);
  ASSERT_EQ(api.login("", "").status, 200);
  ASSERT_EQ(api.post("/api/blank", "{\"mode\":\"fast\"}").status, 202);
}

/// GET /api/events of the log-in from source; the connection and status.
struct Stream {
  UniqueFd fd;
  int status = 0;
  std::string header;
};
Stream openStream(int port, const ApiClient& api, const std::string& source) {
  Stream s{connectToLoopback(port, source), 0, ""};
  sendText(s.fd.get(),
           "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: klvtoken=" + api.token() + "\r\n\r\n");
  s.header = readHeader(s.fd.get());
  s.status = statusOf(s.header);
  return s;
}

TEST(ConnectionLimitsTest, EventStreamsAreCappedPerLogInPerClientAndInAll) {
  Daemon daemon(withConfig({{"waitForCD", "5"},
                            {"maxEventStreamsPerLogin", "2"},
                            {"maxEventStreamsPerPeer", "3"},
                            {"maxEventStreams", "4"}}));
  const int port = daemon.port();
  ApiClient a(port), b(port), c(port);
  startWaitingJob(a, "127.0.0.1");
  startWaitingJob(b, "127.0.0.1");
  startWaitingJob(c, "127.0.0.2");
  std::vector<Stream> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(openStream(port, a, "127.0.0.1"));
    EXPECT_EQ(open.back().status, 200) << open.back().header;
    EXPECT_NE(open.back().header.find("text/event-stream"), std::string::npos);
  }
  Stream ofLogin = openStream(port, a, "127.0.0.1");
  EXPECT_EQ(ofLogin.status, 429) << ofLogin.header;
  open.push_back(openStream(port, b, "127.0.0.1"));
  EXPECT_EQ(open.back().status, 200);
  Stream ofClient = openStream(port, b, "127.0.0.1");
  EXPECT_EQ(ofClient.status, 429) << ofClient.header;
  open.push_back(openStream(port, c, "127.0.0.2"));
  EXPECT_EQ(open.back().status, 200);
  Stream inAll = openStream(port, c, "127.0.0.2");
  EXPECT_EQ(inAll.status, 503) << inAll.header;
  // A stream that ends gives its places back.
  open.front().fd.reset();
  Stream again;
  // (the server notices at its next keep-alive, within 15 seconds)
  for (int i = 0; i < 50 && again.status != 200; ++i) {
    std::this_thread::sleep_for(500ms);
    again = openStream(port, a, "127.0.0.1");
  }
  EXPECT_EQ(again.status, 200) << again.header;
}

// A flood of held connections runs the daemon up to its descriptor
// reserve: each new client is refused with a text it reads (a protocol
// "ERR" line, an HTTP 503) and a client already logged in goes on uploading.
TEST(ConnectionLimitsTest, ClientsAreRefusedWithATextWhileTheReserveServesTheAdmitted) {
  Daemon daemon(withConfig({{"anonymousUse", "off"},
                            {"maxKeptConnections", "0"},
                            {"maxKeptConnectionsPerPeer", "0"},
                            {"maxPendingConnectionsPerPeer", "0"},
                            {"reservedFileDescriptors", "40"}}));
  writeFile(daemon.configDir() + "/accounts", "anna:" + Accounts::hashPassword("pw") + ":a@example.org\n");
  ProtocolClient member(daemon.port());
  ASSERT_EQ("OK ", member.final("setProtocol 3"));
  ASSERT_EQ("OK LOGIN completed", member.final("login anna pw"));
  ASSERT_EQ("OK ", member.final("newSession kept")) << daemon.output();
  // The open-file limit of the running daemon, lowered as an administrator
  // would find it.
  struct rlimit low = {160, 160};
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<Kept> held;
  for (int i = 0; i < 200; ++i) {
    Kept k = keptRequest(daemon.port(), "127.0.0.1");
    if (k.fd && statusOf(k.header) == 200) held.push_back(std::move(k));
  }
  EXPECT_GT(held.size(), 50u);
  EXPECT_LT(held.size(), 160u);
  // New clients get their refusal in words, at once.
  ProtocolClient waiting(daemon.port(), ProtocolClient::Mode::None);
  std::optional<std::string> line = waiting.readLine(5s);
  ASSERT_TRUE(line) << "no greeting and no refusal";
  EXPECT_EQ(*line, "ERR the server is busy; try again later");
  WebAnswer page = webGet(daemon.port(), "/status.html", "", 5s);
  EXPECT_EQ(page.status, 503) << page.header;
  // The member's upload still opens its file.
  member.sendRaw("putFile photo.jpg 5000 644 1700000000\n" + std::string(5000, 'p'));
  std::vector<std::string> reply = member.readReply(10s);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.back().rfind("OK", 0), 0u) << reply.back();
  EXPECT_EQ("OK ", member.final("noop"));
  held.clear();
}

}  // namespace
}  // namespace kelvane::testing
