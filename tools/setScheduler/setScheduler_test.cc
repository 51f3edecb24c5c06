#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process/Process.h"
#include "testing/Daemon.h"
#include "testing/TempDir.h"
#include "testing/TemporaryUser.h"

namespace kelvane {
namespace {

const std::string kTool = std::string(KELVANE_BINARY_DIR) + "/setScheduler";

struct Outcome {
  int result;
  std::string output;
};

// Collects at most 20 lines, stopping early when no line comes, and only then asks for the exit
// status.
Outcome runTool(const std::vector<std::string>& args) {
  Process p(kTool);
  for (const std::string& a : args) p.addArg(a);
  p.start();
  Outcome o;
  for (int i = 0; i < 20; ++i) {
    auto line = p.readLine(10);
    if (!line) break;
    o.output += *line + "\n";
  }
  o.result = p.getResult();
  return o;
}

// Each case fails while the arguments are checked, so process 1 is named here but never changed.
TEST(SetSchedulerTest, RefusesBadArgumentsWithAMessage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"no arguments", {}, "expected three arguments"},
      {"pid not a number", {"12x", "RR", "10"}, "PID must be a positive number"},
      {"pid zero", {"0", "RR", "10"}, "PID must be a positive number"},
      {"other policy", {"1", "FIFO", "10"}, "the only policy is RR"},
      {"priority out of range", {"1", "RR", "100"}, "PRIORITY must be a number from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runTool(c.args);
    EXPECT_EQ(2, o.result);
    EXPECT_NE(std::string::npos, o.output.find(c.message)) << o.output;
  }
}

TEST(SetSchedulerTest, ReportsAMissingProcess) {
  // The highest pid the kernel may hand out is still unused almost always.
  Outcome o = runTool({"4194304", "RR", "10"});
  // The arguments are valid, so the status is 1 for a failed call and not 2.
  EXPECT_EQ(1, o.result);
  EXPECT_NE(std::string::npos, o.output.find("cannot set process 4194304 to RR 10")) << o.output;
}

TEST(SetSchedulerTest, GivesAChildRoundRobinScheduling) {
  Process child("sleep");
  child.addArg("30");
  child.start();
  Outcome o = runTool({std::to_string(child.pid()), "RR", "10"});
  // Only a refusal for lack of permission skips the test; any other failure reaches the assertion
  // below.
  if (o.result == 1 && o.output.find("Operation not permitted") != std::string::npos)
    GTEST_SKIP() << "real-time scheduling is not permitted here: " << o.output;
  ASSERT_EQ(0, o.result) << o.output;
  // Read back from the kernel, so the check does not rely on the tool's own report.
  EXPECT_EQ(SCHED_RR, sched_getscheduler(child.pid()));
  struct sched_param param {};
  ASSERT_EQ(0, sched_getparam(child.pid(), &param));
  EXPECT_EQ(10, param.sched_priority);
}

// A set-user-id root copy run by a member of the daemon's group raises only
// the caller's own children: not a process of root's, not one of the
// member's own that another process started. (chrt -p shows the policy.)
TEST(SetSchedulerTest, SetUserIDCopyRaisesOnlyTheCallersOwnChildren) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-id copy and a user";
  testing::TemporaryUser user;
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string copy = dir.file("setScheduler");
  std::string out;
  ASSERT_EQ(0, testing::runCommand({"/bin/cp", kTool, copy}, &out)) << out;
  ASSERT_EQ(::chown(copy.c_str(), 0, user.gid()), 0);
  ASSERT_EQ(::chmod(copy.c_str(), 04710), 0);
  // Whether the copy may raise anything here at all: its own child.
  ASSERT_EQ(
      0,
      user.run({"/bin/sh", "-c", "sleep 29 & " + copy + " $! RR 10; echo rc=$?; chrt -p $!; kill $!"}, &out))
      << out;
  if (out.find("Operation not permitted") != std::string::npos)
    GTEST_SKIP() << "real-time scheduling is not permitted here: " << out;
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  EXPECT_NE(out.find("SCHED_RR"), std::string::npos) << out;

  // A process of root's.
  Process roots("sleep");
  roots.addArg("30");
  roots.start();
  // One of the user's own, but not a child of the caller.
  Process users("/usr/sbin/runuser");
  users.addArgs({"-u", user.name(), "--", "sleep", "31"});
  users.start();
  std::string usersPid;
  for (int i = 0; i < 100 && usersPid.empty(); ++i) {
    std::string found;
    testing::runCommand({"/usr/bin/pgrep", "-u", user.name(), "-f", "^sleep 31$"}, &found);
    usersPid = found.substr(0, found.find('\n'));
    if (usersPid.empty()) usleep(50000);
  }
  ASSERT_FALSE(usersPid.empty());
  // Started here under runuser, which does not take it along when it is
  // killed: ended by its number whatever happens below.
  struct Ends {
    pid_t pid;
    ~Ends() { ::kill(pid, SIGKILL); }
  } ends{static_cast<pid_t>(std::stol(usersPid))};
  struct Case {
    std::string pid;
    const char* why;
  } cases[] = {
      {std::to_string(roots.pid()), "it is not the caller's"},
      {usersPid, "it is not a child of the caller"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(1, user.run({copy, c.pid, "RR", "99"}, &out)) << out;
    EXPECT_NE(out.find("refusing process " + c.pid + ": " + c.why), std::string::npos) << out;
    EXPECT_NE(SCHED_RR, sched_getscheduler(static_cast<pid_t>(std::stol(c.pid))));
  }
}

}  // namespace
}  // namespace kelvane
