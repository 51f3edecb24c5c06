// The daemon binary started for real on a temporary instance.
#include "server/Startup.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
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
  EXPECT_NE(readFile(daemon.configDir() + "/greeting").find("Welcome to Kelvane."), std::string::npos);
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

// A second daemon on the port that first holds, left trying to bind it.
std::unique_ptr<Daemon> waitingForThePortOf(const Daemon& first) {
  Daemon::Options options;
  options.config["portNo"] = std::to_string(first.port());
  options.waitUntilListening = false;
  auto second = std::make_unique<Daemon>(options);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return second;
}

TEST(StartupTest, PortHeldElsewhereIsRetriedUntilFree) {
  // The second one keeps trying and serves as soon as the first one is gone.
  Daemon first;
  std::unique_ptr<Daemon> second = waitingForThePortOf(first);
  EXPECT_TRUE(second->running());
  first.stop();
  EXPECT_TRUE(second->waitForOutput("*** Kelvane ", std::chrono::seconds(10))) << second->output();
}

// While it waits for a port that is held, the daemon still ends on SIGTERM
// (a service stop): it does not wait out the port's ten minutes.
TEST(StartupTest, TermEndsTheWaitForAHeldPort) {
  Daemon first;
  std::unique_ptr<Daemon> second = waitingForThePortOf(first);
  ASSERT_TRUE(second->running());
  const int status = second->stop();  // SIGKILL after 10 s of waiting: -1
  ASSERT_NE(status, -1) << "SIGTERM was not taken while the port was held";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_TRUE(first.running());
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

// A user or group that cannot be taken must stop the start: going on would
// serve with the ids the daemon started with, root's. Run in a child, since
// a drop that works changes the ids of the process for good.
TEST(StartupTest, PrivilegeDropThatFailsIsReported) {
  struct Case {
    const char* name;
    uid_t user;
    gid_t group;
    const char* expected;  // start of the error text
  };
  const Case cases[] = {
      {"user", static_cast<uid_t>(-1), getegid(), "Cannot change to user nobody: "},
      {"group", geteuid(), static_cast<gid_t>(-1), "Cannot change to group "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      std::optional<std::string> error = dropPrivileges("nobody", c.user, c.group);
      std::string text = error ? *error : "none";
      (void)!write(fds[1], text.data(), text.size());
      _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
  }
}

}  // namespace
}  // namespace kelvane::testing
