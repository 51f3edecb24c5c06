// Password guessing against the running daemon: over the protocol's
// "login", over the API's log-in, both mixed, and many API attempts at once.
// One address gets five failed tries a minute in all.
#include <gtest/gtest.h>

#include <latch>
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

constexpr const char* kThrottled = "ERR Too many failed log-ins from this address; try again later.";

void addAlice(Daemon& daemon) {
  writeFile(daemon.configDir() + "/accounts",
            "alice:" + Accounts::hashPassword("secret") + ":alice@example.org\n");
}

TEST(LoginGuessingTest, ProtocolAndApiShareFiveFailuresAMinuteAndTheRightPasswordWaitsToo) {
  Daemon daemon;
  addAlice(daemon);
  ProtocolClient guesser(daemon.port());
  ASSERT_EQ("OK ", guesser.final("setProtocol 4"));
  // The protocol keeps its refusals' texts.
  EXPECT_EQ("ERR Invalid password.", guesser.final("login alice guess1"));
  EXPECT_EQ("ERR Unknown user.", guesser.final("login nobody guess2"));
  EXPECT_EQ("ERR Invalid password.", guesser.final("login alice guess3"));
  ApiClient api(daemon.port());
  EXPECT_EQ(401, api.login("alice", "guess4").status);
  EXPECT_EQ(401, api.login("alice", "guess5").status);

  // The sixth try within the minute is refused before the password is
  // looked at: the right one too, on either path, on a new connection too.
  EXPECT_EQ(kThrottled, guesser.final("login alice secret"));
  ProtocolClient another(daemon.port());
  ASSERT_EQ("OK ", another.final("setProtocol 4"));
  EXPECT_EQ(kThrottled, another.final("login alice secret"));
  ApiAnswer slowed = api.login("alice", "secret");
  EXPECT_EQ(429, slowed.status) << slowed.body;
  EXPECT_NE(std::string::npos, slowed.header.find("Retry-After: ")) << slowed.header;
  EXPECT_TRUE(api.token().empty());
  // Anything else still works meanwhile.
  EXPECT_EQ("OK ", guesser.final("noop"));
}

TEST(LoginGuessingTest, ApiAttemptsSideBySideGetNoMoreThanFiveTries) {
  Daemon::Options options;
  options.config = {{"maxOpenConnections", "40"}};  // every attempt is a connection for a moment
  Daemon daemon(options);
  addAlice(daemon);
  constexpr int kAttempts = 12;
  std::vector<int> statuses(kAttempts, 0);
  std::latch go(kAttempts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i) {
    threads.emplace_back([&, i] {
      ApiClient api(daemon.port());
      go.arrive_and_wait();
      statuses[i] = api.login("alice", "wrong" + std::to_string(i)).status;
    });
  }
  for (std::thread& t : threads) t.join();
  int refusedAsWrong = 0, slowed = 0;
  for (int status : statuses) {
    if (status == 401) ++refusedAsWrong;
    if (status == 429) ++slowed;
  }
  EXPECT_EQ(5, refusedAsWrong);
  EXPECT_EQ(kAttempts - 5, slowed);
  ProtocolClient late(daemon.port());
  ASSERT_EQ("OK ", late.final("setProtocol 4"));
  EXPECT_EQ(kThrottled, late.final("login alice secret"));
}

}  // namespace
}  // namespace kelvane::testing
