// What one account can keep on the server's disk: sessions that hold
// nothing but directories, more and more sessions, and saved projects (and
// whose projects a client without a login sees).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/Accounts.h"
#include "testing/ApiClient.h"
#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

using Lines = std::vector<std::string>;

void addAccounts(Daemon& daemon, const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names)
    text += name + ":" + Accounts::hashPassword("pw") + ":" + name + "@example.org\n";
  writeFile(daemon.configDir() + "/accounts", text);
}

std::unique_ptr<ProtocolClient> loggedIn(Daemon& daemon, const std::string& name) {
  auto client = std::make_unique<ProtocolClient>(daemon.port());
  EXPECT_EQ("OK connected", client->greeting().back()) << daemon.output();
  EXPECT_EQ("OK ", client->final("setProtocol 4"));
  EXPECT_EQ("OK LOGIN completed", client->final("login " + name + " pw"));
  return client;
}

// The session directories of owner in the spool.
int sessionsOf(Daemon& daemon, const std::string& owner) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(daemon.spoolDir()))
    if (e.path().filename().string().rfind(owner + "-", 0) == 0) ++n;
  return n;
}

TEST(SpoolQuotasTest, EmptySessionsAndDirectoriesUseUpTheBudgetAndAreRemovedForSpace) {
  Daemon::Options options;
  options.config = {{"maxMBytesInSpoolDir", "2"}, {"maxMBytesPerSession", "1"}};
  Daemon daemon(options);
  const std::vector<std::string> users = {"u0", "u1", "u2", "u3", "u4", "u5", "u6", "u7"};
  addAccounts(daemon, users);
  // 600 sessions holding nothing (75 each, fewer than one user may keep):
  // a directory and an info file each, some 8 KiB of a 2 MiB spool.
  for (const std::string& user : users) {
    auto client = loggedIn(daemon, user);
    for (int i = 0; i < 75; ++i) ASSERT_EQ("OK ", client->final("newSession s" + std::to_string(i))) << i;
  }
  int kept = 0;
  for (const std::string& user : users) kept += sessionsOf(daemon, user);
  EXPECT_LE(kept, 2 * 1024 / 8 + 1) << "the least recently used ones went for space";
  EXPECT_GT(kept, 100);
  EXPECT_TRUE(std::filesystem::exists(daemon.spoolDir() + "/u7-s74/Kelvane.info"));
  EXPECT_FALSE(std::filesystem::exists(daemon.spoolDir() + "/u0-s0"));

  // Directories alone fill a session up to its limit, and no further.
  auto alice = loggedIn(daemon, "u0");
  ASSERT_EQ("OK ", alice->final("newSession dirs"));
  int made = 0;
  std::string refusal;
  for (int i = 0; i < 400 && refusal.empty(); ++i) {
    std::string reply = alice->final("mkdir d" + std::to_string(i) + " 755 0");
    if (reply == "OK directory created")
      ++made;
    else
      refusal = reply;
  }
  EXPECT_EQ("ERR session to big", refusal);
  EXPECT_LE(made, 1024 / 4);
  EXPECT_EQ("OK ", alice->final("noop"));
}

TEST(SpoolQuotasTest, AUserKeepsAHundredSessionsAndTheLeastRecentlyUsedGoesFirst) {
  Daemon daemon;
  addAccounts(daemon, {"alice", "bob"});
  auto alice = loggedIn(daemon, "alice");
  for (int i = 0; i < 103; ++i) ASSERT_EQ("OK ", alice->final("newSession s" + std::to_string(i)));
  ASSERT_EQ("OK ", alice->final("closeSession"));
  EXPECT_EQ(100, sessionsOf(daemon, "alice"));
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(std::filesystem::exists(daemon.spoolDir() + "/alice-s" + std::to_string(i)));
  EXPECT_TRUE(std::filesystem::exists(daemon.spoolDir() + "/alice-s102"));
  // Reopening and replacing a kept one adds nothing.
  EXPECT_EQ("OK ", alice->final("newSession s50"));
  EXPECT_EQ("OK ", alice->final("openSession s60"));
  EXPECT_EQ(100, sessionsOf(daemon, "alice"));
  // Another user's count is their own.
  auto bob = loggedIn(daemon, "bob");
  EXPECT_EQ("OK ", bob->final("newSession mine"));
  EXPECT_EQ(100, sessionsOf(daemon, "alice"));
}

TEST(SpoolQuotasTest, ANewSessionIsRefusedWhenEveryKeptOneIsOpen) {
  Daemon::Options options;
  options.config = {{"maxSessionsPerUser", "2"}, {"maxOpenSessions", "4"}};
  Daemon daemon(options);
  addAccounts(daemon, {"alice"});
  auto one = loggedIn(daemon, "alice");
  auto two = loggedIn(daemon, "alice");
  auto three = loggedIn(daemon, "alice");
  ASSERT_EQ("OK ", one->final("newSession a"));
  ASSERT_EQ("OK ", two->final("newSession b"));
  EXPECT_EQ("ERR too many sessions (at most 2 per user)", three->final("newSession c"));
  ASSERT_EQ("OK ", one->final("closeSession"));
  EXPECT_EQ("OK ", three->final("newSession c"));
  EXPECT_FALSE(std::filesystem::exists(daemon.spoolDir() + "/alice-a"));
  EXPECT_EQ(2, sessionsOf(daemon, "alice"));
}

TEST(SpoolQuotasTest, ClientsWithoutLoginNeverListAnAccountsProjects) {
  Daemon daemon;  // anonymous use on
  // An account may bear the name that clients without a login go by.
  addAccounts(daemon, {"unknown"});
  auto owner = loggedIn(daemon, "unknown");
  ASSERT_EQ("OK ", owner->final("saveProject holiday"));
  ASSERT_EQ("OK ", owner->final("mkdir photos 755 0"));
  ASSERT_EQ("OK ", owner->final("noop"));
  Lines own = owner->command("listProjects");
  ASSERT_EQ(2u, own.size());
  EXPECT_EQ(0u, own[0].find("HINT holiday ")) << own[0];

  ProtocolClient guest(daemon.port());
  ASSERT_EQ("OK connected", guest.greeting().back());
  EXPECT_EQ((Lines{"ERR Not logged in."}), guest.command("listProjects"));
  ApiClient api(daemon.port());
  ASSERT_EQ(200, api.login("", "").status);
  ApiAnswer listed = api.get("/api/projects");
  EXPECT_EQ(401, listed.status) << listed.body;
  EXPECT_EQ(std::string::npos, listed.body.find("holiday"));
}

TEST(SpoolQuotasTest, AnAccountKeepsAHundredProjectsOfAMegabyteAtMost) {
  Daemon daemon;
  addAccounts(daemon, {"alice"});
  auto alice = loggedIn(daemon, "alice");
  // Size: the recording ends at the limit, the file keeps what fit.
  ASSERT_EQ("OK ", alice->final("saveProject big"));
  const std::string line = "mkdir " + std::string(1000, 'd') + " 755 0";
  std::string refusal;
  int recorded = 0;
  for (int i = 0; i < 1100 && refusal.empty(); ++i) {
    std::string reply = alice->final(line);
    if (reply == "OK ")
      ++recorded;
    else
      refusal = reply;
  }
  EXPECT_EQ("ERR project too large", refusal);
  EXPECT_EQ("ERR no open session", alice->final(line)) << "the recording has ended";
  struct stat st {};
  ASSERT_EQ(0, ::stat((daemon.homeDir() + "/alice/big").c_str(), &st));
  EXPECT_LE(st.st_size, 1024 * 1024);
  EXPECT_GT(st.st_size, 1000 * 1000);
  // Number: a hundred, then only the names kept.
  for (int i = 1; i < 100; ++i) ASSERT_EQ("OK ", alice->final("saveProject p" + std::to_string(i))) << i;
  EXPECT_EQ("ERR too many projects", alice->final("saveProject one_more"));
  EXPECT_EQ("OK ", alice->final("saveProject p7"));
  EXPECT_EQ(100u, alice->command("listProjects").size() - 1);
}

}  // namespace
}  // namespace kelvane::testing
