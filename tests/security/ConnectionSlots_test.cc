// Who holds one of maxOpenConnections: a user. A protocol client becomes
// one at its greeting with anonymous use and at its login without it; an
// API log-in once it opens a session or starts a job. Log-ins that hold
// nothing and clients that never log in count among their address's pending
// connections instead, so they lock no logged-in user out, and the
// refusals keep their protocol texts.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/Accounts.h"
#include "testing/ApiClient.h"
#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

Daemon::Options withConfig(std::map<std::string, std::string> config) {
  Daemon::Options options;
  options.config = std::move(config);
  return options;
}

void addAccounts(const Daemon& daemon) {
  writeFile(daemon.configDir() + "/accounts",
            "anna:" + Accounts::hashPassword("pw") + ":a@example.org\nbert:" + Accounts::hashPassword("pw") +
                ":b@example.org\ncarl:" + Accounts::hashPassword("pw") + ":c@example.org\n");
}

TEST(ConnectionSlotsTest, ApiLogInsHoldNoSlotUntilTheyWork) {
  Daemon daemon(withConfig({{"maxOpenConnections", "2"}}));
  addAccounts(daemon);
  const int port = daemon.port();
  // Ten anonymous log-ins with nothing open, as a page left open makes them.
  std::vector<std::unique_ptr<ApiClient>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<ApiClient>(port));
    ASSERT_EQ(idle.back()->login("", "").status, 200) << i << ": " << idle.back()->login("", "").body;
  }
  // Users are served beside them: a protocol client, and an account's
  // log-in that opens a session.
  ProtocolClient protocol(port);
  EXPECT_EQ(protocol.greeting().back(), "OK connected");
  ApiClient anna(port);
  ASSERT_EQ(anna.login("anna", "pw").status, 200);
  EXPECT_EQ(anna.post("/api/sessions", "{\"name\":\"photos\"}").status, 201);
  // Now both places are taken: a log-in that wants to work is told so in
  // the protocol's words, and so is the next protocol client.
  ApiAnswer full = idle.front()->post("/api/sessions", "{}");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.error(), "2 users (the maximum) are already connected");
  // A job too: it starts, and ends at once with the refusal.
  ASSERT_EQ(idle.front()->post("/api/blank", "{\"mode\":\"fast\"}").status, 202);
  std::vector<ApiEvent> job = idle.front()->events("", 20s);
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(job.back().type, "result");
  EXPECT_EQ(job.back().data["text"].text, "2 users (the maximum) are already connected");
  ProtocolClient refused(port);
  EXPECT_EQ(refused.greeting().back(), "ERR 2 users (the maximum) are already connected");
  // A user who leaves gives the place to the next who works.
  protocol.final("quit");
  ApiAnswer works;
  for (int i = 0; i < 50 && works.status != 201; ++i) {
    std::this_thread::sleep_for(100ms);
    works = idle.back()->post("/api/sessions", "{}");
  }
  EXPECT_EQ(works.status, 201) << works.body;
  // A log-in whose session is closed (after a burn, say) holds nothing
  // again: its place goes to the next that works.
  EXPECT_EQ(idle[1]->post("/api/sessions", "{}").status, 503);
  ASSERT_EQ(anna.post("/api/session/close").status, 200);
  EXPECT_EQ(idle[1]->post("/api/sessions", "{}").status, 201);
  EXPECT_EQ(anna.post("/api/sessions", "{\"name\":\"photos\",\"open\":true}").status, 503);
}

TEST(ConnectionSlotsTest, ClientsThatNeverLogInLockNoUserOut) {
  Daemon daemon(withConfig({{"anonymousUse", "off"}, {"maxOpenConnections", "2"}}));
  addAccounts(daemon);
  const int port = daemon.port();
  std::vector<std::unique_ptr<ProtocolClient>> greeted;
  for (int i = 0; i < 5; ++i) {
    greeted.push_back(std::make_unique<ProtocolClient>(port));
    ASSERT_EQ(greeted.back()->greeting().back(), "OK connected") << i;
  }
  ProtocolClient anna(port);
  ASSERT_EQ("OK ", anna.final("setProtocol 3"));
  EXPECT_EQ("OK LOGIN completed", anna.final("login anna pw"));
  ApiClient bert(port);
  ASSERT_EQ(bert.login("bert", "pw").status, 200);
  EXPECT_EQ(bert.post("/api/sessions", "{}").status, 201);
  // Both users' places are taken: the next login is refused with the text
  // the greeting gives, and the connection may try again later.
  ProtocolClient& carl = *greeted.front();
  ASSERT_EQ("OK ", carl.final("setProtocol 3"));
  EXPECT_EQ("ERR 2 users (the maximum) are already connected", carl.final("login carl pw"));
  ProtocolClient late(port);
  EXPECT_EQ(late.greeting().back(), "ERR 2 users (the maximum) are already connected");
  anna.final("quit");
  std::string again;
  for (int i = 0; i < 50 && again != "OK LOGIN completed"; ++i) {
    std::this_thread::sleep_for(100ms);
    again = carl.final("login carl pw");
  }
  EXPECT_EQ(again, "OK LOGIN completed");
}

TEST(ConnectionSlotsTest, LogInsThatHoldNothingAreCappedPerAddress) {
  Daemon daemon(withConfig({{"maxPendingConnectionsPerPeer", "3"}}));
  const int port = daemon.port();
  std::vector<std::unique_ptr<ApiClient>> logins;
  for (int i = 0; i < 3; ++i) {
    logins.push_back(std::make_unique<ApiClient>(port));
    ASSERT_EQ(logins.back()->login("", "").status, 200) << i;
  }
  ApiClient fourth(port);
  ApiAnswer refused = fourth.login("", "");
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_TRUE(fourth.token().empty());
  // Another address is not held up by it.
  ApiClient other(port);
  other.setSource("127.0.0.2");
  EXPECT_EQ(other.login("", "").status, 200);
  // A log-in that works, or one that logs out, gives its place back.
  ASSERT_EQ(logins[0]->post("/api/sessions", "{}").status, 201);
  EXPECT_EQ(fourth.login("", "").status, 200);
  ASSERT_EQ(logins[1]->post("/api/logout").status, 200);
  ApiClient fifth(port);
  ApiAnswer fifthAnswer = fifth.login("", "");
  EXPECT_EQ(fifthAnswer.status, 200) << fifthAnswer.body;
}

}  // namespace
}  // namespace kelvane::testing
