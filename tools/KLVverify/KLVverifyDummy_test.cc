// KLVverify-dummy on the simulated drives: it compares the discs the drive
// set keeps, named by the drives' device texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "process/Process.h"
#include "testing/TempDir.h"
#include "vdrive/ToolRunner.h"

namespace kelvane::klvverify {
namespace {

using kelvane::testing::readFile;
using kelvane::testing::TempDir;
using kelvane::testing::writeFile;
using kelvane::vdrive::testing::ToolRunner;

// Runs the dummy tool as a program of its own and judges it by exit status and output. One ISO
// image, made with mkisofs from a small tree, goes into two drives; a table of cases then compares
// unchanged discs, and afterwards the image behind the first drive is altered to force a
// difference. The order matters, since the cases that expect a match need the untouched image.
void mkisofs(const std::string& dir, const std::string& image) {
  Process p("mkisofs");
  p.addArgs({"-quiet", "-rational-rock", "-o", image, dir});
  ASSERT_EQ(p.run(), 0);
}

TEST(KLVverifyDummyTest, ComparesTheDiscsOfTheSimulatedDrives) {
  TempDir t;
  ToolRunner drives(t.file("vdrive"));
  std::filesystem::create_directories(t.file("track/sub"));
  writeFile(t.file("track/sub/a.txt"), "the data track\n");
  mkisofs(t.file("track"), t.file("track.iso"));
  ASSERT_EQ(drives.control({"insert", "/dev/sr0", "cd-r", "--image", t.file("track.iso")}).status, 0);
  ASSERT_EQ(drives.control({"insert", "/dev/sr2", "cd-rom", "--image", t.file("track.iso")}).status, 0);
  const std::string dummy = ToolRunner::program("KLVverify-dummy");

  // Status 0 means a match and 2 that no comparison took place. The test inserts nothing into
  // /dev/sr1, which the last case expects to hold a blank disc.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* text;
  } cases[] = {
      {"the session's directory", {t.file("track"), "/dev/sr0"}, 0, "verified"},
      {"a copy from the reader's master", {"maxSpeed=8", "/dev/sr2", "0,0,0"}, 0, "verified"},
      {"an image track", {t.file("track.iso"), "/dev/sr0"}, 0, "verified"},
      {"a blank disc", {t.file("track"), "/dev/sr1"}, 2, "the disc in the simulated drive 0,1,0 is blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = drives.run(dummy, c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_TRUE(r.has(c.text)) << r.output;
  }

  // One byte changed on the written disc: one difference in the file.
  std::string image = drives.control({"image", "/dev/sr0"}).output;
  // The path ends at the first line break, which must not become part of the file name.
  image = image.substr(0, image.find('\n'));
  std::string data = readFile(image);
  size_t at = data.find("the data track");
  ASSERT_NE(at, std::string::npos);
  // The phrase opens a.txt, so its first letter is byte 0 of the file. Overwriting it in place
  // keeps the size, so the tool gets as far as comparing contents.
  data[at] = 'T';
  writeFile(image, data);
  auto r = drives.run(dummy, {t.file("track"), "/dev/sr0"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.lineStarting("error:"), "error: sub/a.txt: differs at byte 0") << r.output;
}

}  // namespace
}  // namespace kelvane::klvverify
