#include <gtest/gtest.h>

#include <filesystem>

#include "base/Format.h"
#include "testing/TempDir.h"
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
  ToolResult r = tools.run(mkisofs, {"-quiet", "-C", "0,11702", "-M", "0,1,0", "-o", work.file("x.iso"), work.file("two")});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(r.has("holds no written disc")) << r.output;

  ASSERT_EQ(tools.run(mkisofs, {"-quiet", "-R", "-o", work.file("one.iso"), work.file("one")}).status, 0);
  // -multi leaves the disc open, so that -msinfo has a next session to report and the second write
  // is accepted.
  ASSERT_EQ(tools.cdrecord({"dev=0,1,0", "-multi", "-v", "-data", work.file("one.iso")}).status, 0);
  std::string msinfo = tools.cdrecord({"dev=0,1,0", "-msinfo"}).lines().at(0);
  // The writer's device text, as the server passes it after -M.
  r = tools.run(mkisofs, {"-quiet", "-R", "-C", msinfo, "-M", "0,1,0", "-o", work.file("two.iso"), work.file("two")});
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(tools.cdrecord({"dev=0,1,0", "-v", "-data", work.file("two.iso")}).status, 0);
  std::string image = tools.control({"image", "0,1,0"}).lines().at(0);
  // The part after the comma is the new session's first sector: "0,11702" would give 11702. The
  // listing there must show the imported file beside the new one.
  ToolResult listing = tools.run("isoinfo", {"-i", image, "-T", msinfo.substr(msinfo.find(',') + 1), "-R", "-f"});
  EXPECT_TRUE(listing.has("/one.txt") && listing.has("/two.txt")) << listing.output;
}

}  // namespace
}  // namespace kelvane::vdrive
