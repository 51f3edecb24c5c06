// The log directory taken away under the running daemon: replaced by a
// plain file, removed, or mounted read-only. Jobs go on without an error
// reply (only the history lines are lost), the diagnosis dump of an unknown
// command fails quietly, and once the directory is back the history is
// written again.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "testing/DaemonFixture.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

class LogDirLostTest : public DaemonFixture {
 protected:
  ~LogDirLostTest() override {
    if (mounted_) umount2(logDir().c_str(), MNT_DETACH);
  }
  std::string logDir() const { return daemon_->logDir(); }
  std::string keptAway() const { return work_.file("log.away"); }
  bool mounted_ = false;
};

TEST_F(LogDirLostTest, JobsGoOnAndTheHistoryResumes) {
  struct Case {
    const char* name;
    std::function<bool()> takeAway;  // false: not possible here
    std::function<void()> bringBack;
  } cases[] = {
      {"replaced by a plain file",
       [&] {
         std::filesystem::rename(logDir(), keptAway());
         writeFile(logDir(), "not a directory\n");
         return true;
       },
       [&] {
         std::filesystem::remove(logDir());
         std::filesystem::rename(keptAway(), logDir());
       }},
      {"removed",
       [&] {
         std::filesystem::rename(logDir(), keptAway());
         return true;
       },
       [&] {
         // The dump of an unknown command makes its directories again, and
         // the connection just closed may still be writing its line there.
         std::error_code ec;
         for (int i = 0; i < 50 && (std::filesystem::remove_all(logDir(), ec), ec); ++i)
           std::this_thread::sleep_for(100ms);
         std::filesystem::rename(keptAway(), logDir());
       }},
      {"mounted read-only",
       [&] {
         // Read-only for root as well, where permission bits are no obstacle.
         if (geteuid() != 0) return false;
         if (mount(logDir().c_str(), logDir().c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
         mounted_ = true;
         return mount(nullptr, logDir().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
       },
       [&] {
         umount2(logDir().c_str(), MNT_DETACH);
         mounted_ = false;
       }},
  };
  start({{"CDwriters", "0,0,0"}});
  vdrive({"autofeed", "cd-r", "--delay", "0"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long before = sessionLines();
    if (!c.takeAway()) {
      c.bringBack();
      std::cout << "skipped \"" << c.name << "\": needs root and mounts\n";
      continue;
    }
    {
      auto client = connectLoggedIn("lost");
      Tree tree = {{"a.txt", "written while the log directory was gone\n"}};
      upload(*client, "logless", tree);
      EXPECT_EQ("OK cdrecord success", client->command("burnSession", 60s).back());
      EXPECT_EQ("ERR unknown command", client->final("noSuchCommand x"));
      EXPECT_EQ("OK ", client->final("noop"));
      expectInSpool("logless", tree);
    }
    ASSERT_TRUE(daemon_->running());
    c.bringBack();
    EXPECT_EQ(before, sessionLines()) << "a history line reached the directory taken away";
    expectServesTheNextClient(c.name);
    if (HasFatalFailure()) return;
  }
  EXPECT_NE(daemon_->output().find("saveLineStr(): cannot save lineStr"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::testing
