// The daemon binary started for real on a temporary instance.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/Daemon.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

TEST(StartupTest, UnknownArgumentPrintsUsageAndExitsZero) {
  std::string out;
  int rc = runCommand({std::string(KELVANE_BINARY_DIR) + "/kelvane", "--fg", "--help"}, &out);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("Kelvane "), std::string::npos);
  EXPECT_NE(out.find("Usage: "), std::string::npos);
  EXPECT_NE(out.find("\t--fg\t\tdo not go to the background\n"), std::string::npos);
  EXPECT_NE(out.find("\t--stdout\twrite the log to stdout\n\n"), std::string::npos);
}

TEST(StartupTest, StartsWritesDefaultFilesSurvivesHupAndPipeAndEndsOnTerm) {
  Daemon daemon;
  ASSERT_TRUE(daemon.waitForOutput("*** Kelvane "));
  std::string out = daemon.output();
  EXPECT_NE(out.find("uid = "), std::string::npos) << out;
  // The banner's ctime text ends in a newline, logged as "<br>".
  EXPECT_NE(out.find("<br>"), std::string::npos) << out;
  EXPECT_NE(readFile(daemon.configDir() + "/greeting").find("Welcome to Kelvane."),
            std::string::npos);
  EXPECT_NE(readFile(daemon.configDir() + "/waitForCD").find("$writerNo"), std::string::npos);
  EXPECT_EQ(readFile(daemon.instanceDir() + "/kelvane.pid"), std::to_string(daemon.pid()) + "\n");

  kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(daemon.waitForOutput("sigHupHandler: reopening the log file"));
  kill(daemon.pid(), SIGPIPE);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(daemon.running());

  int status = daemon.stop();
  ASSERT_GE(status, 0) << "daemon had to be killed";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StartupTest, PortHeldElsewhereIsRetriedUntilFree) {
  // A daemon already holds the port: the second one keeps trying to bind
  // and serves as soon as the first one is gone.
  Daemon first;
  Daemon::Options options;
  options.config["portNo"] = std::to_string(first.port());
  options.waitUntilListening = false;
  Daemon second(options);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(second.running());
  first.stop();
  EXPECT_TRUE(second.waitForOutput("*** Kelvane ", std::chrono::seconds(10))) << second.output();
}

// Giving up root leaves no group of root's behind: the daemon keeps only
// the groups of the user it runs as.
TEST(StartupTest, DroppedPrivilegesKeepOnlyTheUsersGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change users";
  passwd* pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  group* gr = getgrgid(pw->pw_gid);
  if (gr == nullptr) GTEST_SKIP() << "no group for nobody";
  std::vector<gid_t> expected(64);
  int count = static_cast<int>(expected.size());
  ASSERT_GE(getgrouplist("nobody", pw->pw_gid, expected.data(), &count), 0);
  expected.resize(static_cast<size_t>(count));
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

  Daemon::Options options;
  options.config["user"] = "nobody";
  options.config["group"] = gr->gr_name;
  Daemon daemon(options);
  ASSERT_TRUE(daemon.waitForOutput("*** Kelvane ")) << daemon.output();
  std::istringstream status(readFile("/proc/" + std::to_string(daemon.pid()) + "/status"));
  std::vector<gid_t> groups;
  bool found = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Groups:", 0) != 0) continue;
    found = true;
    std::istringstream ids(line.substr(7));
    for (long id; ids >> id;) groups.push_back(static_cast<gid_t>(id));
  }
  ASSERT_TRUE(found);
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, expected);
}

}  // namespace
}  // namespace kelvane::testing
