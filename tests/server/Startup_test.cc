// The daemon binary started for real on a temporary instance.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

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

}  // namespace
}  // namespace kelvane::testing
