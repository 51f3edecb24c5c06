// Writing tools killed from outside in the middle of their work, found by
// pid among the daemon's children: the job ends with one error reply, the
// session stays as uploaded, nothing is left running and the writer serves
// the next client.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "testing/DaemonFixture.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

struct Kill {
  const char* name;
  const char* tool;  // the child's command name
  int signal;
  const char* after;  // the hint that shows the tool at work
  size_t bytes;       // of the big file: more than the writer's fifo holds
                      // keeps the image tool of a write on the fly at work
};

class ToolKilledTest : public DaemonFixture {
 protected:
  void killEach(const std::vector<Kill>& kills) {
    int n = 0;
    for (const Kill& k : kills) {
      SCOPED_TRACE(k.name);
      std::string session = "killed" + std::to_string(++n);
      Tree tree = {{"big.bin", patternBytes(k.bytes, n)}, {"small.txt", "small\n"}};
      // At the speed asked for, the write lasts long enough to be cut.
      vdrive({"speed", "realtime"});
      vdrive({"autofeed", "cd-r", "--delay", "0"});
      {
        auto client = connectLoggedIn("killer");
        upload(*client, session, tree);
        ASSERT_EQ("OK ", client->final("setSpeed 8"));
        client->sendLine("burnSession");
        std::vector<std::string> lines;
        std::vector<pid_t> pids;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!anyLineStartsWith(lines, k.after) && std::chrono::steady_clock::now() < deadline) {
          std::optional<std::string> line = client->readLine(100ms);
          if (line) lines.push_back(*line);
          ASSERT_FALSE(line && ProtocolClient::isFinal(*line)) << joinLines(lines);
        }
        while (pids.empty() && std::chrono::steady_clock::now() < deadline) {
          pids = childPidsNamed(daemon_->pid(), k.tool);
          std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(pids.empty()) << "no " << k.tool << " at work:\n" << joinLines(lines);
        for (pid_t pid : pids) kill(pid, k.signal);

        std::vector<std::string> reply = client->readReply(60s);
        ASSERT_EQ("ERR", reply.back().substr(0, 3)) << joinLines(lines) << joinLines(reply);
        // One final reply only; the connection then takes commands again.
        EXPECT_FALSE(client->readLine(500ms)) << "a second reply";
        EXPECT_EQ("OK ", client->final("noop"));
      }
      vdrive({"speed", "fast"});
      expectInSpool(session, tree);
      expectServesTheNextClient(k.name);
      if (HasFatalFailure()) return;
    }
  }
};

TEST_F(ToolKilledTest, WhileWritingOnTheFly) {
  start({{"CDwriters", "0,0,0"}, {"imageOnTheFly", "on"}});
  killEach({
      {"cdrecord killed", "cdrecord-dummy", SIGKILL, "HINT Track 01: ", 2 << 20},
      {"cdrecord terminated", "cdrecord-dummy", SIGTERM, "HINT Track 01: ", 2 << 20},
      {"image tool killed", "mkisofs", SIGKILL, "HINT Track 01: ", 8 << 20},
  });
}

TEST_F(ToolKilledTest, WhileMakingTheSpoolImage) {
  start({{"CDwriters", "0,0,0"}, {"imageOnTheFly", "off"}});
  killEach({
      // Big enough that making the image outlasts the look for the tool.
      {"image tool killed", "mkisofs", SIGKILL, "HINT making image", 192 << 20},
      {"cdrecord killed", "cdrecord-dummy", SIGKILL, "HINT Track 01: ", 2 << 20},
  });
}

}  // namespace
}  // namespace kelvane::testing
