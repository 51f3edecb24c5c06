// The writing steps run against small shell scripts standing in for
// cdrecord, and the real image tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/Exception.h"
#include "engine/Cdrecord.h"
#include "engine/Mkisofs.h"
#include "engine/ToolJob.h"
#include "process/Process.h"
#include "testing/RecordingReporter.h"
#include "testing/TempDir.h"
#include "testing/Throws.h"

namespace kelvane {
namespace {

using testing::RecordingReporter;

// Gives each test a ToolJob whose cdrecord is a shell script in a temporary directory, plus a
// small data track for the image tool. The steps write their results through the job into
// reporter, writer and disc, which the tests then inspect.
class CdrecordStepTest : public ::testing::Test {
 protected:
  CdrecordStepTest() : job(reporter, writer, disc) {
    job.cdrecordPath = dir.file("cdrecord");
    job.write.device = "0,1,0";
    job.write.speed = 4;
    track = dir.file("track");
    mkdir(track.c_str(), 0700);
    testing::writeFile(track + "/hello.txt", "hello\n");
    // Three megabytes make 1536 extents of 2048 bytes, enough for the image to pass the check for
    // more than 1000 extents.
    testing::writeFile(track + "/noise.bin", std::string(3 * 1024 * 1024, 'n'));
    job.image.dataTrack = track;
    job.image.rockRidge = true;
  }

  /// Installs a stand-in for cdrecord; $D is the test directory.
  void fakeCdrecord(const std::string& body) {
    // The prologue logs the arguments before anything else, so -msinfo calls are recorded too. It
    // then answers -msinfo itself from the file of that name, with no output if there is none, and
    // the body never sees such a call. The blanks around $* let the option match as a whole word
    // even at either end. The directory is put in single quotes, so its path must not contain one.
    testing::writeFile(job.cdrecordPath,
                       "#!/bin/sh\nD='" + dir.path() + "'\necho \"$*\" >> \"$D/calls\"\n" +
                           "case \" $* \" in *' -msinfo '*) cat \"$D/msinfo\" 2>/dev/null; exit 0;; esac\n" +
                           body);
    // Without the execute bit the script could not be started by its path.
    chmod(job.cdrecordPath.c_str(), 0755);
  }
  // One line per invocation, in order, without the program name. The file is only appended to, so
  // calls add up within a test unless it is removed.
  std::string calls() { return testing::readFile(dir.file("calls")); }

  // Declaration order matters: job is constructed from reporter, writer and disc, and members are
  // initialised in the order they are declared.
  testing::TempDir dir;
  RecordingReporter reporter;
  DriveStatus writer;
  DiscInfo disc;
  ToolJob job;
  std::string track;
};

TEST_F(CdrecordStepTest, ImageOnTheFlyFlowsFromTheImageToolIntoCdrecord) {
  // The script's cat reads standard input to its end, so the progress lines appear only after the
  // whole image has arrived. The first of them ends in a carriage return, as a progress display
  // does, and must still be reported as a line of its own.
  fakeCdrecord(
      "echo 'Blocks total: 359847 Blocks current: 359847 Blocks remaining: 359847'\n"
      "echo 'Starting to write CD/DVD at speed  4.0 in real TAO mode for single session.'\n"
      "echo 'Last chance to quit, starting real write in    0 seconds.'\n"
      "echo 'Track 01: data     3 MB        '\n"
      "cat > \"$D/written.iso\"\n"
      "printf 'Track 01:    1 of    3 MB written (fifo  90%%) [buf  99%%]   4.0x.\\r'\n"
      "printf 'Track 01:    3 of    3 MB written (fifo 100%%) [buf  99%%]   4.0x.\\n'\n"
      "echo 'Fixating...'\n");
  run_mkisofs(job);  // on the fly: measures only
  ASSERT_GT(disc.imageExtents, 1000);
  job.write.dataSession = true;
  writeCD(job);

  // Only the last five hints are compared, because the image step has reported before them. The
  // disc is empty, so 11250 blocks are kept back: (359847 - 11250) * 2 = 697194 KB.
  EXPECT_EQ((std::vector<std::string>{"capacity 719694 719694 697194", "Track 01: 1 of 3", "Track 01: 3 of 3",
                                      "fixating", "CD was closed"}),
            std::vector<std::string>(reporter.hints.end() - 5, reporter.hints.end()));
  EXPECT_EQ(kDriveFixating, writer.state.load());
  // The size announced as tsize was measured in a separate run of the image tool; the piped image
  // has to match it exactly.
  EXPECT_EQ(static_cast<size_t>(disc.imageExtents) * 2048, testing::readFile(dir.file("written.iso")).size());
  EXPECT_EQ("dev=0,1,0 -msinfo\ndev=0,1,0 -multi speed=4 -v tsize=" + std::to_string(disc.imageExtents) +
                "s -waiti -data -\n",
            calls());
  EXPECT_EQ("msinfo 0 0", reporter.hints.front());

  // Listing the image proves that it arrived intact and readable, which its size alone would not.
  // Rock Ridge preserves the lower-case file name looked for below.
  Process list("bsdtar");
  list.addArgs({"-tf", dir.file("written.iso")});
  list.start();
  std::vector<std::string> names;
  while (auto line = list.readLine(60)) names.push_back(*line);
  EXPECT_EQ(0, list.getResult());
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "hello.txt"));
}

TEST_F(CdrecordStepTest, MultisessionWriteWithoutRoomIsRetriedAsClosingWrite) {
  // With 9000 blocks left, at most 11249, the prompt of a multisession write makes the parser stop
  // the tool. The sleep stands for cdrecord waiting at its prompt, and exec makes it the started
  // process itself, so that stopping it leaves no child behind. Called without -multi, the script
  // meets the same lack of room but reports a single session and runs through.
  fakeCdrecord(
      "echo 'Blocks total: 359847 Blocks current: 300000 Blocks remaining: 9000'\n"
      "case \" $* \" in\n"
      "*' -multi '*) echo 'Starting to write CD/DVD at speed 4.0 in real TAO mode for multi session.'\n"
      "  echo 'Last chance to quit, starting real write in    9 seconds.'; exec sleep 30;;\n"
      "esac\n"
      "echo 'Starting to write CD/DVD at speed 4.0 in real TAO mode for single session.'\n"
      "echo 'Last chance to quit, starting real write in    9 seconds.'\n");
  job.write.tracks = {dir.file("01.wav")};
  const time_t before = time(nullptr);
  writeCD(job);
  EXPECT_GE(job.writeStart, before);  // the history's writing time starts here
  // The retry changes the job itself, and the second logged call differs from the first just in
  // lacking -multi.
  EXPECT_TRUE(job.write.closeCD);
  EXPECT_EQ("dev=0,1,0 -multi speed=4 -v -pad " + dir.file("01.wav") + "\n" + "dev=0,1,0 speed=4 -v -pad " +
                dir.file("01.wav") + "\n",
            calls());
  EXPECT_EQ("CD was closed", reporter.hints.back());
}

TEST_F(CdrecordStepTest, FailedWritesExplainThemselves) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  } cases[] = {
      {"sense text of the first failed command",
       "echo 'CDB:  2A 00 00 00 00 00 00 00 1F 00'\n"
       "echo 'Sense Key: 0x3 Medium Error, Segment 0'\n"
       "echo 'Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0'\nexit 255\n",
       "write error"},
      {"nothing to go by", "exit 1\n", "unknown cdrecord error"},
      {"a DVD+RW in a CD writer", "echo '  Manuf. index: -1'\nexit 1\n", "Invalid medium!"},
      {"reload prompt", "echo 'Re-load disk and hit <CR>'\nexec sleep 30\n", "Hardware error. Try again!"},
  };
  job.write.tracks = {dir.file("a.iso")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The disc outlives a row, and a manufacturer index of -1 left by one would turn the next
    // failure into "Invalid medium!".
    disc.reset();
    fakeCdrecord(c.body);
    EXPECT_EQ(c.message, testing::thrownText([&] { writeCD(job); }));
  }
  // A program that cannot be started ends in the same text as one that fails without a word.
  job.cdrecordPath = dir.file("missing-cdrecord");
  EXPECT_EQ("unknown cdrecord error", testing::thrownText([&] { writeCD(job); }));
}

TEST_F(CdrecordStepTest, CopyReadsTheMasterFromTheRawDevice) {
  fakeCdrecord(
      "echo 'Starting to write CD/DVD at speed 8.0 in real TAO mode for single session.'\n"
      "echo 'Track 01:  100 of  200 MB written (fifo  50%) [buf  99%]   8.0x.'\n");
  job.write.closeCD = true;
  const time_t before = time(nullptr);
  run_cdrecordCopy(job, "/dev/sr1");
  EXPECT_GE(job.writeStart, before);
  EXPECT_EQ("dev=0,1,0 speed=4 -v -isosize /dev/sr1\n", calls());
  // The script announces no track size, so the total stays 0 and the hint reads "100 of 0".
  EXPECT_EQ((std::vector<std::string>{"Track 01: 100 of 0", "CD was closed"}), reporter.hints);
  EXPECT_EQ(50, writer.fifo.load());
}

TEST_F(CdrecordStepTest, BlankingReportsEstimatedProgressWhileSilent) {
  // The two silent seconds are what the estimate is for: no output arrives, yet progress must
  // still be reported.
  fakeCdrecord("echo 'Blanking time:   2.000s'\nsleep 2\n");
  disc.writeSpeed = 4;
  run_cdrecordBlank(job, "fast");
  EXPECT_EQ("dev=0,1,0 blank=fast speed=4 -v\n", calls());
  ASSERT_GE(reporter.hints.size(), 2u);
  EXPECT_EQ("percentDone 100", reporter.hints.back());
  // Leaves out the last hint, the final 100. The estimates before it are small: a fast blanking at
  // speed 4 is expected to take 82 seconds, so two seconds give about 2.4 percent.
  for (size_t i = 0; i + 1 < reporter.hints.size(); ++i) {
    SCOPED_TRACE(reporter.hints[i]);
    double percent = -1;
    ASSERT_EQ(1, sscanf(reporter.hints[i].c_str(), "percentDone %lf", &percent));
    EXPECT_GT(percent, 0);
    EXPECT_LT(percent, 99);
  }
  EXPECT_EQ(std::vector<std::string>{"CDRECORD Blanking time:   2.000s"}, reporter.lines);
  EXPECT_EQ(100, writer.percent.load());

  fakeCdrecord("echo 'Blanking options:'\nexit 1\n");
  EXPECT_EQ("unknown cdrecord error", testing::thrownText([&] { run_cdrecordBlank(job, "help"); }));
}

TEST_F(CdrecordStepTest, ImageStepWritesTheSpoolImageAndReportsProgress) {
  disc.sessionStart = disc.nextWritableAddress = 0;  // known: no multisession check
  job.mkisofs.imageOnTheFly = false;
  job.image.imageFile = dir.file("cdimage0.iso");
  run_mkisofs(job);
  struct stat st;
  ASSERT_EQ(0, stat(job.image.imageFile.c_str(), &st));
  EXPECT_EQ(st.st_size / 1024, disc.imageKBytes);
  EXPECT_EQ("KByte " + std::to_string(disc.imageKBytes), reporter.hints.back());
  bool percent = false;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. One such hint is enough.
  for (const std::string& h : reporter.hints) percent |= h.rfind("percentDone ", 0) == 0;
  EXPECT_TRUE(percent);

  // The standard utility that prints nothing and exits with status 1, so the error has to come
  // from the exit status.
  job.mkisofsPath = "false";
  EXPECT_EQ("can't make CD-image", testing::thrownText([&] { run_mkisofs(job); }));
}

TEST_F(CdrecordStepTest, MultisessionOffsetsFromTheDisc) {
  struct Case {
    const char* output;
    std::string outcome;
    int start, next;
  } cases[] = {
      {"0,11702\n", "msinfo 0 23404", 0, 11702},
      {"", "msinfo 0 0", 0, 0},
      {"wodim: Cannot read session offset\n", "msinfo 0 0", 0, 0},
      {"20000,11702\n", "invalid session offset", -1, -1},
  };
  fakeCdrecord("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    testing::writeFile(dir.file("msinfo"), c.output);
    disc.reset();
    reporter.hints.clear();
    std::string thrown = testing::thrownText([&] { readMsinfo(job); });
    // The hint counts in kilobytes while the disc keeps sectors of 2 KB: 11702 becomes 23404. A
    // start beyond the next writable address, as in 20000,11702, is rejected and both fields stay
    // at -1. Missing or unreadable output counts as 0 and 0.
    EXPECT_EQ(c.outcome, thrown == "<no exception>" ? reporter.hints.at(0) : thrown);
    EXPECT_EQ(c.start, disc.sessionStart);
    EXPECT_EQ(c.next, disc.nextWritableAddress);
  }
}

TEST_F(CdrecordStepTest, TocWithTracksMeansNotBlank) {
  struct Case {
    const char* output;
    bool blank;
  } cases[] = {
      {"first: 1 last 1\ntrack:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1\n"
       "track:lout lba:      1643 (     6572) 00:23:68 adr: 1 control: 4 mode: -1\n",
       false},
      {"wodim: Cannot read TOC header\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // Both rows exit with 255, so blankness has to be judged by the printed tracks and not by the
    // exit status. The output serves as printf's format and must therefore contain no percent
    // sign.
    fakeCdrecord(std::string("printf '") + c.output + "'\nexit 255\n");
    readTOC(job);
    EXPECT_EQ(c.blank, disc.blank);
  }
}

TEST_F(CdrecordStepTest, NoDiscWaitsForADriveThatBecomesReady) {
  // n is the number of inquiries so far including this one, since the prologue logs the call
  // before the body runs. The -- keeps grep from taking -inq as an option of its own.
  const std::string header = "n=$(grep -c -- -inq \"$D/calls\")\necho 'CDB:  00 00 00 00 00 00'\n";
  // Exits at once, so whatever a body has after it is skipped. In the "becoming ready twice" row
  // it runs when n reaches 3, after two waits.
  const std::string ready = "echo 'cmd finished after 0.000s timeout 40s'; exit 0\n";
  const std::string sense = "echo 'Sense Key: 0x2 Not Ready, Segment 0'\n";
  const std::string trayClosed =
      sense + "echo 'Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0'\n";
  const std::string trayOpen =
      sense + "echo 'Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0'\n";
  const std::string becoming =
      sense + "echo 'Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0'\n";
  struct Case {
    const char* name;
    std::string body;
    bool noDisc;
    int inquiries;
    int ejects;
    std::vector<int> sleepsMs;
  } cases[] = {
      {"disc ready", header + ready, false, 1, 0, {}},
      {"empty drive, tray closed: one second look, then the tray opens",
       header + trayClosed + "exit 255\n",
       true,
       2,
       1,
       {1000}},
      {"tray open", header + trayOpen + "exit 255\n", true, 1, 0, {}},
      {"tray open after the drive was once ready: one second look, then the tray opens",
       header + "echo 'cmd finished after 0.000s timeout 40s'\necho 'CDB:  00 00 00 00 00 00'\n" + trayOpen +
           "exit 255\n",
       true,
       2,
       1,
       {1000}},
      {"becoming ready twice",
       header + "[ $n -le 2 ] || { " + ready + "}\n" + becoming + "exit 255\n",
       false,
       3,
       0,
       {2000, 2000}},
      {"never ready", header + becoming + "exit 255\n", true, 20, 0, std::vector<int>(20, 2000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the counts below and the script's own n are taken from this log, so each row needs an
    // empty one.
    unlink(dir.file("calls").c_str());
    fakeCdrecord(c.body);
    std::vector<int> sleeps;
    // Records the waits instead of sleeping; the row that never becomes ready would otherwise take
    // 20 * 2 = 40 seconds. It refers to this row's vector and is replaced in each round.
    job.sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(static_cast<int>(d.count())); };
    EXPECT_EQ(c.noDisc, noDisc(job, true));
    std::string log = calls();
    auto count = [&](const std::string& word) {
      int n = 0;
      for (size_t p = log.find(word); p != std::string::npos; p = log.find(word, p + 1)) ++n;
      return n;
    };
    EXPECT_EQ(c.inquiries, count("dev=0,1,0 -inq -V\n"));
    // An open tray alone brings no eject. If the drive completed the command once before,
    // mediumAbsentOrReady is true despite the open tray, and the row expects the second look and
    // the eject of a closed one.
    EXPECT_EQ(c.ejects, count("dev=0,1,0 -eject\n"));
    EXPECT_EQ(c.sleepsMs, sleeps);
  }
}

}  // namespace
}  // namespace kelvane
