/*
 * Checks the verification in two layers. The plain tests call the static helpers with tables of
 * figures and tracks; the fixture's tests run verify() itself against shell scripts that stand in
 * for cdrecord and the verify tool in a temporary directory. The scripts write their arguments to
 * files there, so a test can compare what was called with what the recording reporter and the
 * exception message show.
 */
#include "engine/Verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "engine/ToolJob.h"
#include "testing/RecordingReporter.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

// Trace of the third case: 359847 - 309847 = 50000 blocks are 100000 KB, and 25 * 102400 / 100000
// = 25.6, cut to 25. The huge megabyte figure is first clamped to 2^40, and the result is then
// clamped to INT_MAX.
TEST(VerifyTest, PercentOfTheDataWritten) {
  struct Case {
    int current, remaining, sectorSize;
    long mb;
    int percent;
  } cases[] = {
      {50000, 0, 2048, 50, 51},                     // 100000 KB written
      {50000, 0, 1024, 50, 102},                    // half-size sectors: half the data
      {359847, 309847, 2048, 25, 25},               // 50000 blocks
      {0, 0, 2048, 50, 50},                         // unknown: counted against 100 MB
      {1000, 2000, 2048, 10, 10},                   // nothing sensible: the same
      {2000000000, -2000000000, 2048, 1, 0},        // no overflow of the difference
      {0, 0, 2048, 9000000000000000000L, INT_MAX},  // nor of the product
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    DiscInfo disc;
    disc.blocksCurrent = c.current;
    disc.blocksRemaining = c.remaining;
    disc.sectorSize = c.sectorSize;
    EXPECT_EQ(Verify::percent(disc, c.mb), c.percent);
  }
}

TEST(VerifyTest, ArgumentsAndWhatIsCompared) {
  VerifySettings s;
  EXPECT_EQ(Verify::args(s, "/spool/s/1", "/dev/sr0"), (std::vector<std::string>{"/spool/s/1", "/dev/sr0"}));
  s.maxVerifySpeed = 8;
  EXPECT_EQ(Verify::args(s, "/dev/sr1", "/dev/sr0"),
            (std::vector<std::string>{"maxSpeed=8", "/dev/sr1", "/dev/sr0"}));

  // The data track must be a directory that exists, since wanted() asks the file system; the image
  // and audio paths need not exist.
  testing::TempDir dir;
  struct Case {
    const char* name;
    bool simulate, laser, session;
    std::string track;
    bool wanted;
  } cases[] = {
      {"data track", false, true, true, dir.path(), true},
      {"image track", false, true, true, "/spool/s/1.iso", true},
      {"audio track", false, true, true, "/spool/s/1.wav", false},
      {"copy", false, true, false, "", true},
      {"simulated by the client", true, true, true, dir.path(), false},
      {"laser off", false, false, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerifySettings settings;
    settings.laser = c.laser;
    VerifySource source;
    source.simulate = c.simulate;
    source.sessionOpen = c.session;
    source.firstTrack = c.track;
    EXPECT_EQ(Verify::wanted(settings, source), c.wanted);
  }
}

using testing::RecordingReporter;

class VerifyRunTest : public ::testing::Test {
 protected:
  // job refers to reporter, writer and disc, so they are declared before it, and figures set in
  // disc later still reach verify().
  VerifyRunTest() : job(reporter, writer, disc) {
    job.cdrecordPath = dir.file("cdrecord");
    job.write.device = "0,1,0";
    // Appends with >>, so that the eject and the load of one run leave two lines in order.
    testing::writeFile(job.cdrecordPath, "#!/bin/sh\necho \"$*\" >> '" + dir.file("cdrecord.calls") + "'\n");
    chmod(job.cdrecordPath.c_str(), 0755);
    settings.verifyPath = dir.file("KLVverify");
    track = dir.file("track");
    mkdir(track.c_str(), 0700);
    source.sessionOpen = true;
    source.firstTrack = track;
    source.writerRawDevice = "/dev/sr0";
    disc.blocksCurrent = 50000;
    disc.blocksRemaining = 0;
  }
  // Replaces the tool with a script that first saves its arguments, overwriting those of an
  // earlier run, and then runs body, whose exit decides the result.
  void fakeTool(const std::string& body) {
    testing::writeFile(settings.verifyPath, "#!/bin/sh\necho \"$*\" > '" + dir.file("args") + "'\n" + body);
    chmod(settings.verifyPath.c_str(), 0755);
  }
  std::string failure() {
    try {
      verify(job, settings, source);
    } catch (const Exception& e) {
      return e.message();
    }
    return "";
  }

  testing::TempDir dir;
  RecordingReporter reporter;
  DriveStatus writer;
  DiscInfo disc;
  ToolJob job;
  VerifySettings settings;
  VerifySource source;
  std::string track;
};

TEST_F(VerifyRunTest, MatchingDiscReportsProgress) {
  fakeTool("echo '50 MB compared'\necho\necho 'verified'\n");
  EXPECT_EQ(failure(), "");
  EXPECT_EQ(testing::readFile(dir.file("args")), track + " /dev/sr0\n");
  EXPECT_EQ(testing::readFile(dir.file("cdrecord.calls")), "dev=0,1,0 -eject\ndev=0,1,0 -load\n");
  // 51 is 50 MB against the fixture's 50000 blocks; the fallback of 100 MB would give 50. The
  // final 100 comes from verify(), not from a line of the tool.
  EXPECT_EQ(reporter.hints, (std::vector<std::string>{"verifying", "percentDone 51", "percentDone 100"}));
  // The blank line the script echoes is read but not passed on.
  EXPECT_EQ(reporter.lines, (std::vector<std::string>{"KLVverify 50 MB compared", "KLVverify verified"}));
  EXPECT_EQ(writer.state, kDriveVerifying);
  EXPECT_EQ(writer.percent, 100);
}

// The same two error lines with exit 0 fail the directory by their count but let the image pass.
// When the result decides, the last text the tool printed becomes the message, or the result
// itself when it printed none.
TEST_F(VerifyRunTest, DecidesFromErrorLinesAndResult) {
  const std::string errors = "echo 'error: a: differs at byte 0'\necho 'error: b: missing on the disc'\n";
  struct Case {
    const char* name;
    bool imageTrack;
    std::string body;
    const char* message;
  } cases[] = {
      {"data track with differences", false, errors + "echo 'verify failed'\nexit 0\n", "2 verify errors"},
      {"image track: error lines alone pass", true, errors + "exit 0\n", ""},
      {"image track: the result fails it", true, errors + "echo 'verify failed: 2 differences'\nexit 1\n",
       "verify failed: 2 differences"},
      {"data track: tool failure without errors", false,
       "echo 'cannot open /dev/sr0: No medium found'\nexit 2\n", "cannot open /dev/sr0: No medium found"},
      {"silent failure", false, "exit 2\n", "verify failed (result 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source.firstTrack = c.imageTrack ? dir.file("1.iso") : track;
    fakeTool(c.body);
    EXPECT_EQ(failure(), c.message);
  }
}

TEST_F(VerifyRunTest, SimulatedWritesAndAudioAreNotCompared) {
  fakeTool("echo ran > '" + dir.file("ran") + "'\n");
  source.simulate = true;
  EXPECT_EQ(failure(), "");
  source.simulate = false;
  source.firstTrack = dir.file("1.wav");
  EXPECT_EQ(failure(), "");
  // Had the tool or cdrecord run, its file would hold text, so the empty reads show that the drive
  // was not reloaded either.
  EXPECT_EQ(testing::readFile(dir.file("ran")), "");
  EXPECT_TRUE(reporter.hints.empty());
  EXPECT_EQ(testing::readFile(dir.file("cdrecord.calls")), "");
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// Asked for the files' digests, the tool gets "sha256" and its digest lines
// go into the digests, not to the client; of an image track none are asked.
TEST_F(VerifyRunTest, DigestsOfADataTrackAreTakenNotSent) {
  const std::string a(64, 'a'), b(64, 'b');
  // printf, not echo: the path's backslashes reach the daemon as written.
  fakeTool("printf '%s\\n' 'volume ID Holiday' 'sha256 " + a + " docs/a b.txt' 'sha256 " + b +
           " odd\\\\name\\nline' 'sha256 short x' 'verified'\n");
  DiscDigests digests;
  verify(job, settings, source, &digests);
  EXPECT_EQ(testing::readFile(dir.file("args")), "sha256 " + track + " /dev/sr0\n");
  EXPECT_EQ(digests.volumeID, "Holiday");
  // The script prints the second path with a doubled backslash and a backslash before n; take()
  // turns them into one backslash and a newline.
  EXPECT_EQ(digests.sha256,
            (std::map<std::string, std::string>{{"docs/a b.txt", a}, {"odd\\name\nline", b}}));
  // A line that is no digest line is the tool's own, sent as always.
  EXPECT_EQ(reporter.lines, (std::vector<std::string>{"KLVverify sha256 short x", "KLVverify verified"}));

  // The script still prints digest lines, but for an image verify() drops the digests pointer, so
  // nothing is filled in.
  source.firstTrack = dir.file("1.iso");
  DiscDigests none;
  verify(job, settings, source, &none);
  EXPECT_EQ(testing::readFile(dir.file("args")), dir.file("1.iso") + " /dev/sr0\n");
  EXPECT_TRUE(none.sha256.empty());
}

}  // namespace
}  // namespace kelvane
