#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/Format.h"
#include "testing/Daemon.h"
#include "testing/TempDir.h"
#include "testing/TemporaryUser.h"
#include "vdrive/ToolRunner.h"

namespace kelvane::vdrive {
namespace {

using kelvane::testing::TempDir;
using kelvane::testing::writeFile;
using testing::ToolResult;
using testing::ToolRunner;

TEST(MkisofsDummyTest, ImportsThePreviousSessionFromASimulatedDrive) {
  TempDir state, work;
  ToolRunner tools(state.path());
  std::string mkisofs = ToolRunner::program("mkisofs-dummy");
  for (const char* name : {"one", "two"}) {
    std::filesystem::create_directories(work.file(name));
    writeFile(work.file(name) + "/" + name + ".txt", name);
  }
  // A session on a drive without a written disc cannot be imported.
  ToolResult r = tools.run(
      mkisofs, {"-quiet", "-C", "0,11702", "-M", "0,1,0", "-o", work.file("x.iso"), work.file("two")});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(r.has("holds no written disc")) << r.output;

  ASSERT_EQ(tools.run(mkisofs, {"-quiet", "-R", "-o", work.file("one.iso"), work.file("one")}).status, 0);
  ASSERT_EQ(tools.cdrecord({"dev=0,1,0", "-multi", "-v", "-data", work.file("one.iso")}).status, 0);
  std::string msinfo = tools.cdrecord({"dev=0,1,0", "-msinfo"}).lines().at(0);
  // The writer's device text, as the server passes it after -M.
  r = tools.run(mkisofs,
                {"-quiet", "-R", "-C", msinfo, "-M", "0,1,0", "-o", work.file("two.iso"), work.file("two")});
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(tools.cdrecord({"dev=0,1,0", "-v", "-data", work.file("two.iso")}).status, 0);
  std::string image = tools.control({"image", "0,1,0"}).lines().at(0);
  ToolResult listing =
      tools.run("isoinfo", {"-i", image, "-T", msinfo.substr(msinfo.find(',') + 1), "-R", "-f"});
  EXPECT_TRUE(listing.has("/one.txt") && listing.has("/two.txt")) << listing.output;
}

// Should a set-user-id root copy of the simulated image tool exist (an older
// start made one for the daemon's group), whoever may run it must not get
// root from it: neither the program named by KELVANE_REAL_MKISOFS nor one
// found along the caller's PATH runs with root's rights. (id -u prints the
// effective user id it runs with.)
TEST(MkisofsDummyTest, ASetUserIDCopyRunsNothingTheCallerNamesAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-id copy";
  kelvane::testing::TemporaryUser user;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string copy = dir.file("mkisofs-dummy");
  std::string out;
  ASSERT_EQ(0, kelvane::testing::runCommand({"/bin/cp", ToolRunner::program("mkisofs-dummy"), copy}, &out))
      << out;
  ASSERT_EQ(::chown(copy.c_str(), 0, user.gid()), 0);
  ASSERT_EQ(::chmod(copy.c_str(), 04710), 0);
  ASSERT_EQ(::mkdir(dir.file("path").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/usr/bin/id", dir.file("path/mkisofs").c_str()), 0);
  ASSERT_EQ(::symlink("/usr/bin/id", dir.file("path/genisoimage").c_str()), 0);

  struct Case {
    const char* what;
    std::vector<std::string> env;
  } cases[] = {
      {"the environment names the program", {"KELVANE_REAL_MKISOFS=/usr/bin/id"}},
      {"the caller's PATH leads to it", {"PATH=" + dir.file("path")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    user.run({copy, "-u"}, &out, c.env);
    EXPECT_NE(out, "0\n") << "ran as root";
    EXPECT_EQ(out.find(std::to_string(user.uid()) + "\n"), std::string::npos)
        << "ran what the caller named: " << out;
  }
  // Run as the caller, without a copy, it still takes what it is told.
  user.run({ToolRunner::program("mkisofs-dummy"), "-u"}, &out, {"KELVANE_REAL_MKISOFS=/usr/bin/id"});
  EXPECT_EQ(out, std::to_string(user.uid()) + "\n");
}

}  // namespace
}  // namespace kelvane::vdrive
