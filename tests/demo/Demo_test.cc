// scripts/demo as a new user runs it: on a fresh instance, again on the same
// instance with another port, and with its port taken by someone else. It
// must listen where it says it does, say so only once it has connected, and
// burn and verify its sample.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/UniqueFd.h"
#include "testing/Daemon.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

struct DemoRun {
  int status;
  std::string output;
};

DemoRun demo(const std::string& dir, int port) {
  std::vector<std::string> argv = {
      std::string(KELVANE_SOURCE_DIR) + "/scripts/demo", "--exit", "--bin", KELVANE_BINARY_DIR, "--dir", dir};
  if (port != 0) {
    argv.push_back("--port");
    argv.push_back(std::to_string(port));
  }
  DemoRun run;
  run.status = runCommand(argv, &run.output, std::chrono::seconds(180));
  return run;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(DemoTest, ListensWhereItSaysAndVerifiesItsBurn) {
  // As another user the demo's server refuses burns until its tools are
  // made runnable as root (its note says so): nothing to burn then.
  if (geteuid() != 0) GTEST_SKIP() << "the demo burns only when started as root";
  TempDir instance;
  const std::string dir = instance.file("instance");
  struct Case {
    const char* what;
    int port;      // 0: no --port
    int expected;  // the port it must use
  };
  const int first = Daemon::freePort();
  int second = Daemon::freePort();
  if (second == first) second = Daemon::freePort();
  const Case cases[] = {
      {"a new instance", first, first},
      {"the same instance on another port", second, second},
      {"again without --port: the instance's port", 0, second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DemoRun run = demo(dir, c.port);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(has(run.output, "Kelvane listens on port " + std::to_string(c.expected) + " ")) << run.output;
    EXPECT_TRUE(has(run.output, "< HINT verifying")) << run.output;
    EXPECT_TRUE(has(run.output, "< KLVverify verified:")) << run.output;
    EXPECT_TRUE(has(run.output, "< OK cdrecord success")) << run.output;
    EXPECT_TRUE(has(run.output, "Verified: KLVverify read the disc back")) << run.output;
    EXPECT_TRUE(has(readFile(dir + "/config/config"), "\nportNo = " + std::to_string(c.expected) + "\n"));
  }
}

TEST(DemoTest, RefusesAPortThatSomeoneElseHolds) {
  TempDir instance;
  UniqueFd holder(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder.get(), 4), 0);
  socklen_t len = sizeof addr;
  getsockname(holder.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  DemoRun run = demo(instance.file("instance"), port);
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_TRUE(has(run.output, "port " + std::to_string(port) + " is in use")) << run.output;
  EXPECT_FALSE(has(run.output, "listens")) << run.output;
}

}  // namespace
}  // namespace kelvane::testing
