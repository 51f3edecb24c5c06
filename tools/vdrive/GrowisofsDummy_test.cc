#include "vdrive/GrowisofsDummy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "vdrive/VdriveTest.h"

namespace kelvane::vdrive {
namespace {

using namespace kelvane::vdrive::testing;

class GrowisofsDummyTest : public VdriveTest {
 protected:
  ToolResult growisofs(const std::vector<std::string>& args) {
    return tools_.run(ToolRunner::program("growisofs-dummy"), args);
  }
  ToolResult format(const std::vector<std::string>& args) {
    return tools_.run(ToolRunner::program("dvd+rw-format-dummy"), args);
  }
  // Makes a directory holding one file named after it, so a listing shows which session's tree a
  // file came from: tree("one") yields "/one.txt".
  std::string tree(const std::string& name) {
    std::string dir = work_.file(name);
    std::filesystem::create_directories(dir);
    writeFile(dir + "/" + name + ".txt", name);
    return dir;
  }
  // Files of the file system the disc in drive 0 shows (from sector 0).
  std::string listing() {
    std::string image = tools_.control({"image", "0"}).lines().at(0);
    return tools_.run("isoinfo", {"-i", image, "-R", "-f"}).output;
  }
  // The last "written/total" progress of a run, as the server reads it.
  static std::pair<long long, long long> lastProgress(const ToolResult& r) {
    // The pair stays at -1, -1 when no progress line is found. Comparing the two numbers alone
    // would then pass, so callers must also check that total is positive.
    std::pair<long long, long long> p{-1, -1};
    for (const std::string& l : r.lines()) {
      long long a, b;
      if (sscanf(l.c_str(), "%lld/%lld", &a, &b) == 2 && b > 0) p = {a, b};
    }
    return p;
  }
};

TEST_F(GrowisofsDummyTest, FormatsWritesAppendsAndBlanksADvdPlusRw) {
  ASSERT_EQ(tools_.control({"insert", "0", "dvd+rw"}).status, 0);
  std::string one = tree("one"), two = tree("two");
  // A fresh disc holds nothing to append to; its TOC reads blank.
  ToolResult r = growisofs({"-M", "/dev/sr0", "-R", one});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_EQ(tools_.cdrecord({"dev=0,0,0", "-toc"}).lineStarting("track:"), "");

  r = format({"/dev/sr0"});
  EXPECT_EQ(r.status, 0) << r.output;
  // Each redraw overwrites percent, so the value left at the end is the last one shown; -1 would
  // mean that no percentage was printed.
  float percent = -1;
  for (const std::string& l : r.lines()) sscanf(l.c_str(), "* formatting %f", &percent);
  EXPECT_EQ(percent, 100.0f) << r.output;
  EXPECT_GT(r.lines().size(), 4u);  // one line per redraw
  r = format({"/dev/sr0"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(r.has("already formatted")) << r.output;

  // -verbose and -gui are unknown to the tool itself and have to pass through to mkisofs without
  // upsetting it.
  r = growisofs({"-Z", "/dev/sr0", "-R", "-verbose", "-gui", one});
  ASSERT_EQ(r.status, 0) << r.output;
  auto [written, total] = lastProgress(r);
  EXPECT_EQ(written, total);
  EXPECT_GT(total, 0);
  EXPECT_TRUE(listing().find("/one.txt") != std::string::npos);

  r = growisofs({"-M", "/dev/sr0", "-R", two});
  ASSERT_EQ(r.status, 0) << r.output;
  int start = -1, next = -1;
  EXPECT_EQ(
      sscanf(r.lineStarting("Executing 'mkisofs -C").c_str(), "Executing 'mkisofs -C %d,%d", &start, &next),
      2);
  // The first session began at sector 0, so the next one must start right after its length: a
  // total of 1048576 bytes would mean sector 512.
  EXPECT_EQ(next, total / 2048);
  // The listing starts from sector 0, so both files appear only if mkisofs merged the old session
  // and its descriptors were copied to sector 16.
  std::string files = listing();
  EXPECT_TRUE(files.find("/one.txt") != std::string::npos && files.find("/two.txt") != std::string::npos)
      << files;

  // An image is written unchanged; /dev/zero blanks the disc.
  std::string image = work_.file("image.iso");
  ASSERT_EQ(tools_.run("mkisofs", {"-quiet", "-R", "-o", image, two}).status, 0);
  ASSERT_EQ(growisofs({"-Z", "/dev/sr0=" + image}).status, 0);
  std::string out = work_.file("out");
  ASSERT_EQ(tools_.control({"export", "0", out}).status, 0);
  // The name session1.iso also shows that -Z dropped the two earlier sessions rather than adding a
  // third.
  EXPECT_EQ(readFile(out + "/session1.iso"), readFile(image));
  r = growisofs({"-Z", "/dev/sr0=/dev/zero", "-use-the-force-luke"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(tools_.cdrecord({"dev=0,0,0", "-toc"}).lineStarting("track:"), "");
}

TEST_F(GrowisofsDummyTest, RefusalsBeginWithTheLinesTheServerMatches) {
  std::string dir = tree("d");
  std::string big = work_.file("big.iso");
  // 3 << 20 bytes make 1536 blocks, more than the 1000 the last case gives its disc.
  writeFile(big, std::string(3 << 20, 'b'));
  struct Case {
    std::vector<std::string> setup;
    std::vector<std::string> args;
    const char* firstWords;
  };
  // Each setup puts drive 0 into the state its case needs, so no case depends on the disc left by
  // the one before.
  const Case cases[] = {
      {{"remove", "0"}, {"-Z", "/dev/sr0", "-R", dir}, ":-( unable to open64(\"/dev/sr0\""},
      {{"insert", "0", "cd-r"},
       {"-Z", "/dev/sr0", "-R", dir},
       ":-( /dev/sr0: media is not recognized as recordable DVD"},
      {{"insert", "0", "dvd+rw"},
       {"-Z", "/dev/sr0", "-R", "-o", "x.iso", dir},
       ":-( -o[utput] option is not permitted"},
      {{"insert", "0", "dvd+rw", "--capacity", "1000"},
       {"-Z", "/dev/sr0=" + big},
       ":-( /dev/sr0: 1000 blocks are free"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstWords);
    ASSERT_EQ(tools_.control(c.setup).status, 0);
    ToolResult r = growisofs(c.args);
    EXPECT_NE(r.status, 0);
    bool found = false;
    // Any line may match, because refusals that come after the disc is recognised follow an
    // introductory line or the "Executing" line.
    for (const std::string& l : r.lines())
      found = found || l.compare(0, strlen(c.firstWords), c.firstWords) == 0;
    EXPECT_TRUE(found) << r.output;
  }
  // A sense error while writing, in the form the server reports as it is.
  ASSERT_EQ(tools_.control({"insert", "0", "dvd+rw", "--formatted"}).status, 0);
  ASSERT_EQ(tools_.control({"fault", "0", "sense", "3", "0C", "0", "write error"}).status, 0);
  // The image is small, but copy() prints a progress line after its first chunk, and that is where
  // a fault is looked for.
  ToolResult r = growisofs({"-Z", "/dev/sr0", "-R", dir});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(r.lineStarting(":-[ LBA=").find("write error") != std::string::npos) << r.output;
}

}  // namespace
}  // namespace kelvane::vdrive
