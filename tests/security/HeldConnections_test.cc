// Connections that try to hold the running daemon: a "KLVP" request that
// never ends, protocol clients that never log in, many connections of one
// address that never show who they are, and silent browsers on the status
// port. Each must be let go or refused within its bound while the others
// are served.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/Accounts.h"
#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

Daemon::Options withConfig(std::map<std::string, std::string> config) {
  Daemon::Options options;
  options.config = std::move(config);
  return options;
}

TEST(HeldConnectionsTest, UnfinishedKlvpRequestIsClosedAtThePageServersDeadline) {
  Daemon daemon;
  ProtocolClient held(daemon.port(), ProtocolClient::Mode::None);
  held.sendRaw("KLVP / HTTP/1.0\r\nHost: x\r\n");  // the empty line never comes
  // The page server gives a request 60 seconds.
  const auto start = Clock::now();
  EXPECT_TRUE(held.waitForClose(seconds(90)));
  EXPECT_GE(Clock::now() - start, seconds(50));
  // Closed without a greeting; the next client is served as ever.
  ProtocolClient next(daemon.port());
  EXPECT_EQ("OK connected", next.greeting().back());
}

TEST(HeldConnectionsTest, ClientThatDoesNotLogInIsClosedAfterTheLoginTimeout) {
  Daemon daemon(withConfig({{"anonymousUse", "off"}, {"loginTimeout", "2"}}));
  writeFile(daemon.configDir() + "/accounts", "anna:" + Accounts::hashPassword("pw") + ":a@example.org\n");
  ProtocolClient idle(daemon.port());
  ASSERT_EQ("OK connected", idle.greeting().back()) << daemon.output();
  // The idle client's time runs from its greeting, whatever the login below
  // takes on a busy machine.
  const auto start = Clock::now();
  ProtocolClient busy(daemon.port());  // sends allowed commands, never logs in
  ProtocolClient member(daemon.port());
  ASSERT_EQ("OK ", member.final("setProtocol 3"));
  ASSERT_EQ("OK LOGIN completed", member.final("login anna pw"));
  EXPECT_EQ("OK ", busy.final("client Tessaly"));
  EXPECT_TRUE(idle.waitForClose(seconds(10)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_TRUE(busy.waitForClose(seconds(5)));
  // After its login a client has all the time it likes.
  std::this_thread::sleep_for(seconds(1));
  EXPECT_EQ("OK ", member.final("noop"));
  EXPECT_TRUE(daemon.waitForOutput("no login in time: connection closed"));
}

TEST(HeldConnectionsTest, OneAddressHoldsOnlySoManyConnectionsNotYetPastTheirStart) {
  Daemon daemon(withConfig({{"anonymousUse", "off"}, {"maxPendingConnectionsPerPeer", "3"}}));
  writeFile(daemon.configDir() + "/accounts", "anna:" + Accounts::hashPassword("pw") + ":a@example.org\n");
  // A logged-in client no longer counts.
  ProtocolClient member(daemon.port());
  ASSERT_EQ("OK ", member.final("setProtocol 3"));
  ASSERT_EQ("OK LOGIN completed", member.final("login anna pw"));
  // Silent connections (in the wait for their first byte) and a greeted one
  // that has not logged in fill the places.
  std::vector<std::unique_ptr<ProtocolClient>> waiting;
  waiting.push_back(std::make_unique<ProtocolClient>(daemon.port()));
  ASSERT_EQ("OK connected", waiting.back()->greeting().back());
  for (int i = 0; i < 2; ++i)
    waiting.push_back(std::make_unique<ProtocolClient>(daemon.port(), ProtocolClient::Mode::None));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ProtocolClient extra(daemon.port(), ProtocolClient::Mode::None);
  // Closed at once, long before the ten-second wait for a first byte ends.
  const auto start = Clock::now();
  EXPECT_TRUE(extra.waitForClose(seconds(5)));
  EXPECT_LT(Clock::now() - start, seconds(5));
  EXPECT_EQ("OK ", member.final("noop"));
  // A place given back is taken again.
  waiting.front()->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ProtocolClient admitted(daemon.port());
  EXPECT_EQ("OK connected", admitted.greeting().back());
}

TEST(HeldConnectionsTest, SilentBrowsersOnTheStatusPortDelayNobody) {
  const int statusPort = Daemon::freePort();
  Daemon daemon(withConfig({{"statusPortNo", std::to_string(statusPort)}}));
  // The port answers at all.
  WebAnswer first;
  for (int i = 0; i < 50 && first.status == 0; ++i) {
    first = webGet(statusPort, "/status.html", "Host: burner\r\n", seconds(5));
    if (first.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(301, first.status) << first.header;
  std::vector<std::unique_ptr<ProtocolClient>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<ProtocolClient>(statusPort, ProtocolClient::Mode::None));
    silent.back()->sendRaw("GET /status.html HTTP/1.0\r\n");  // and nothing more
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  WebAnswer answer = webGet(statusPort, "/", "Host: burner\r\n", seconds(20));
  EXPECT_EQ(301, answer.status);
  EXPECT_NE(std::string::npos, answer.header.find("http://burner:" + std::to_string(daemon.port())))
      << answer.header;
  // One at a time, it would have waited ten seconds for each silent one.
  EXPECT_LT(Clock::now() - start, seconds(3));
}

}  // namespace
}  // namespace kelvane::testing
