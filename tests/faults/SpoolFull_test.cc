// A spool directory on a small file system of its own (a tmpfs mounted by
// the test, so it needs root) that fills up: through the session's own
// uploads, through another program, and under the image tool. The client
// is told with one error reply, every file that got its OK is kept byte for
// byte, and once there is room again the daemon burns as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "testing/DaemonFixture.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kSpoolMBytes = 24;  // the daemon keeps at least 10 MiB free

class SpoolFullTest : public DaemonFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting the small spool file system needs root";
    mountPoint_ = work_.file("spool");
    std::filesystem::create_directories(mountPoint_);
    std::string options = "size=" + std::to_string(kSpoolMBytes) + "m,mode=0700";
    if (mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      std::string why = strerror(errno);
      mountPoint_.clear();
      GTEST_SKIP() << "cannot mount a tmpfs: " << why;
    }
  }

  ~SpoolFullTest() override {
    daemon_.reset();  // nothing may hold the file system any more
    if (!mountPoint_.empty()) umount2(mountPoint_.c_str(), MNT_DETACH);
  }

  void startOnTheSmallSpool(std::map<std::string, std::string> config) {
    config["spoolDir"] = mountPoint_;
    config["maxMBytesInSpoolDir"] = "200";  // the file system, not the budget, runs out
    config["CDwriters"] = "0,0,0";
    start(config);
  }

  /// Writes a file outside every session until the file system is full.
  void fillUp() {
    int fd = open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(65536, 'f');
    for (size_t size = block.size(); size > 0; size /= 2)
      while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    close(fd);
  }
  std::string filler() const { return mountPoint_ + "/filler"; }

  /// putFile of data; the reply lines.
  std::vector<std::string> putFile(ProtocolClient& client, const std::string& name, const std::string& data) {
    client.sendRaw("putFile " + name + " " + std::to_string(data.size()) + " 644 0\n" + data);
    return client.readReply(30s);
  }

  std::string mountPoint_;
};

TEST_F(SpoolFullTest, UploadsThatDoNotFitAreRefusedAndTheRestIsKept) {
  struct Case {
    const char* name;
    bool outsider;  // another program fills the file system
  } cases[] = {{"filled by the session's uploads", false}, {"filled by another program", true}};
  startOnTheSmallSpool({{"imageOnTheFly", "on"}, {"maxMBytesPerSession", "20"}});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string session = "full" + std::to_string(++n);
    auto client = connectLoggedIn("filler");
    Tree kept;
    upload(*client, session, {});
    if (c.outsider) {
      kept["early.bin"] = patternBytes(1 << 20, 1);
      ASSERT_EQ("OK file stored", putFile(*client, "early.bin", kept["early.bin"]).back());
      fillUp();
    }
    std::string refusal;
    for (int i = 0; i < 30 && refusal.empty(); ++i) {
      std::string name = "f" + std::to_string(i) + ".bin", data = patternBytes(1 << 20, 100 + i);
      std::vector<std::string> reply = putFile(*client, name, data);
      if (reply.back() == "OK file stored") {
        kept[name] = data;
      } else {
        refusal = reply.back();
      }
      // One final reply per upload: the next line answers the next command.
      ASSERT_EQ("OK ", client->final("noop")) << joinLines(reply);
    }
    EXPECT_EQ("ERR out of disk space", refusal);
    if (!c.outsider) {
      EXPECT_GE(kept.size(), 4u);
    }
    expectInSpool(session, kept);

    // Room again: the same client goes on and burns what it has.
    if (c.outsider) {
      std::filesystem::remove(filler());
      ASSERT_EQ("OK file stored", putFile(*client, "later.txt", "room again\n").back());
    }
    vdrive({"autofeed", "cd-r", "--delay", "0"});
    EXPECT_EQ("OK cdrecord success", client->command("burnSession", 60s).back());
    client.reset();
    expectServesTheNextClient(c.name);
    if (HasFatalFailure()) return;
  }
}

TEST_F(SpoolFullTest, ImageThatDoesNotFitFailsTheBurnOnly) {
  // The image's room (a whole session) is kept free for it, so the session
  // fits, and another program takes that room.
  startOnTheSmallSpool({{"imageOnTheFly", "off"}, {"maxMBytesPerSession", "8"}});
  Tree tree = {{"a.bin", patternBytes(3 << 20, 5)}, {"b.txt", "b\n"}};
  {
    auto client = connectLoggedIn("imager");
    upload(*client, "image", tree);
    fillUp();
    vdrive({"autofeed", "cd-r", "--delay", "0"});
    std::vector<std::string> reply = client->command("burnSession", 60s);
    EXPECT_EQ("ERR", reply.back().substr(0, 3)) << joinLines(reply);
    EXPECT_FALSE(anyLineStartsWith(reply, "HINT cdrecord started")) << joinLines(reply);
    EXPECT_FALSE(client->readLine(500ms)) << "a second reply";
    EXPECT_EQ("OK ", client->final("noop"));
  }
  expectInSpool("image", tree);
  std::filesystem::remove(filler());
  expectServesTheNextClient("the image did not fit");
}

}  // namespace
}  // namespace kelvane::testing
