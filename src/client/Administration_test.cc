#include "client/Administration.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "config/Config.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

// The test's own user and its primary group: a group the machine has, whose
// member list need not name the user.
std::string ownUser() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}
std::string ownGroup() {
  struct group* gr = getgrgid(getgid());
  return gr ? gr->gr_name : "";
}

TEST(AdministrationTest, TheSettingNamesAccountsAndGroupMembers) {
  const std::string user = ownUser(), group = ownGroup();
  ASSERT_FALSE(user.empty());
  ASSERT_FALSE(group.empty());
  struct Case {
    std::string setting;
    std::string account;
    bool named;
  } cases[] = {
      {"", "boss", false},
      {"boss", "boss", true},
      {"alice, boss", "boss", true},
      {"alice,boss\tcarol", "carol", true},
      {"bossy", "boss", false},   // whole names only
      {"@", "@", false},          // no group without a name
      {"@" + group, user, true},  // the primary group counts
      {"@" + group, "no-such-user-here", false},
      {"@no-such-group-here", user, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting + " / " + c.account);
    EXPECT_EQ(c.named, Administration::names(c.setting, c.account));
  }
}

TEST(AdministrationTest, DefaultPriorityIsTheHighestLevelThatNamesTheAccount) {
  testing::TempDir dir;
  Config config(dir.file("none/config"));
  struct Case {
    const char* setting;
    const char* account;
    bool loggedIn;
    int level;
  } cases[] = {
      {"", "alice", true, 2},
      {"alice=4", "alice", true, 4},
      {"alice=4", "bob", true, 2},
      {"alice=4", "alice", false, 2},  // a declared name is no account
      {"alice=1 alice=3", "alice", true, 3},
      {"alice=0", "alice", true, 2},                // a default never lowers
      {"alice=7 alice=x alice", "alice", true, 2},  // malformed entries count for nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    config.jobPriorities = c.setting;
    EXPECT_EQ(c.level, Administration::defaultPriority(config, c.account, c.loggedIn));
  }
}

}  // namespace
}  // namespace kelvane
