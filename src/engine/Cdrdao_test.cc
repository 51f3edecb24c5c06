/*
 * Checks the disc-at-once tool's wrapper at three levels: single output lines given to parseLine,
 * the argument list from copyArgs, and whole copies through run_cdrdaoCopy. For the whole copies a
 * small shell script takes the tool's place, so no drive is needed: it stores its arguments in a
 * file and prints prepared lines. The fixture ties one job to a recording reporter, a writer
 * status and a disc, and the tests read the outcome back from these.
 */
#include "engine/Cdrdao.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/Exception.h"
#include "engine/ToolJob.h"
#include "testing/RecordingReporter.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

TEST(CdrdaoTest, ParsesTableOfContentsAndProgress) {
  struct Case {
    const char* line;
    int kind;
    bool firstTrackIsData;
    int written, total, buffer;
  } cases[] = {
      {" 1      DATA    4      00:00:00(     0)     06:02:27( 27177)", Cdrdao::kOtherLine, true, 0, 0, 100},
      {" 2      DATA    4      06:02:27( 27177)     01:00:00(  4500)", Cdrdao::kOtherLine, false, 0, 0, 100},
      {" 1      AUDIO   0      00:00:00(     0)     03:00:00( 13500)", Cdrdao::kOtherLine, false, 0, 0, 100},
      {"Leadout DATA    4      06:02:27( 27177)", Cdrdao::kOtherLine, false, 0, 0, 100},
      {"Wrote 120 of 600 MB (Buffer  97%).", Cdrdao::kProgressLine, false, 120, 600, 97},
      {"Wrote 121 of 600 MB (Buffers  95%  100%).", Cdrdao::kProgressLine, false, 121, 600, 95},
      {"Wrote 122 of 600 MB (Buffers 100%  98%).", Cdrdao::kProgressLine, false, 122, 600, 100},
      {"Wrote 123 of 600 MB (Buffers  88%  98%).", Cdrdao::kProgressLine, false, 123, 600, 88},
      {"Wrote 5 of 600 MB.", Cdrdao::kProgressLine, false, 5, 600, 100},
      {"Wrote 27177 blocks. Buffer fill min 100%/max 100%.", Cdrdao::kOtherLine, false, 0, 0, 100},
  };
  // A new disc and object for each line keep cases independent, so 0, 0 and 100 are the starting
  // values of a line that sets nothing. With two buffer figures the first one counts, not the
  // smaller: "100%  98%" gives 100.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    DiscInfo disc;
    Cdrdao cdrdao("cdrdao", &disc);
    cdrdao.parseLine(c.line);
    EXPECT_EQ(cdrdao.lineKind(), c.kind);
    EXPECT_EQ(disc.firstTrackIsData, c.firstTrackIsData);
    EXPECT_EQ(cdrdao.writtenMB(), c.written);
    EXPECT_EQ(cdrdao.totalMB(), c.total);
    EXPECT_EQ(cdrdao.buffer(), c.buffer);
  }
  // Today's closing line after the last progress line is no progress: the
  // bar keeps what the progress lines counted.
  {
    Cdrdao today("cdrdao", nullptr);
    today.parseLine("Wrote 598 of 600 MB (Buffers 100%  98%).");
    // A buffer fill was seen one line earlier, so this form without one is no longer progress and
    // 598 of 600 must stay.
    today.parseLine("Wrote 571 of 571 MB.");
    EXPECT_EQ(today.lineKind(), Cdrdao::kOtherLine);
    EXPECT_EQ(today.writtenMB(), 598);
    EXPECT_EQ(today.totalMB(), 600);
    // A tool that never reports its buffer keeps the plain form as progress.
    Cdrdao plain("cdrdao", nullptr);
    plain.parseLine("Wrote 5 of 600 MB.");
    plain.parseLine("Wrote 600 of 600 MB.");
    EXPECT_EQ(plain.lineKind(), Cdrdao::kProgressLine);
    EXPECT_EQ(plain.writtenMB(), 600);
  }
  // The line kind falls back after a progress line.
  Cdrdao cdrdao("cdrdao", nullptr);
  cdrdao.parseLine("Wrote 1 of 2 MB (Buffer 50%).");
  cdrdao.parseLine("Flushing cache...");
  EXPECT_EQ(cdrdao.lineKind(), Cdrdao::kOtherLine);
}

TEST(CdrdaoTest, CopyArguments) {
  CdrdaoSettings settings;
  // The speed and the devices end the list in each case. The reader must follow "--source-device"
  // and the writer "--device"; exchanged, the copy would go the wrong way.
  const std::vector<std::string> tail{"--speed",         "8",     "-v",       "2",
                                      "--source-device", "1,0,0", "--device", "0,1,0"};
  // Either switch alone must lead to "--simulate": simulate set with the laser on, or the laser
  // off without simulate. The tab and the outer blanks in " --buffers\t64 " must give two words
  // and no empty ones.
  struct Case {
    const char* name;
    bool simulate, laser;
    std::string extra;
    std::vector<std::string> head;
  } cases[] = {
      {"default words",
       false,
       true,
       settings.cdrdaoArgs,
       {"copy", "-n", "--on-the-fly", "--source-driver", "generic-mmc-raw", "--driver", "generic-mmc"}},
      {"laser off by the client",
       true,
       true,
       " --buffers\t64 ",
       {"copy", "-n", "--on-the-fly", "--buffers", "64", "--simulate"}},
      {"laser off in the configuration", false, false, "", {"copy", "-n", "--on-the-fly", "--simulate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CdrdaoSettings s;
    s.cdrdaoArgs = c.extra;
    s.laser = c.laser;
    std::vector<std::string> expected = c.head;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(Cdrdao::copyArgs(s, c.simulate, 8, "1,0,0", "0,1,0"), expected);
  }
}

using testing::RecordingReporter;

class CdrdaoCopyTest : public ::testing::Test {
 protected:
  CdrdaoCopyTest() : job(reporter, writer, disc) {
    settings.cdrdaoPath = dir.file("cdrdao");
    job.write.device = "0,1,0";
    job.write.speed = 4;
  }
  // The redirection truncates the file, so "args" holds the words of the latest run only. Without
  // an exit in body, the script ends with the status of its last command.
  void fakeCdrdao(const std::string& body) {
    testing::writeFile(settings.cdrdaoPath, "#!/bin/sh\necho \"$*\" > '" + dir.file("args") + "'\n" + body);
    chmod(settings.cdrdaoPath.c_str(), 0755);
  }
  // Returns the message of the exception, or an empty string when the copy succeeds.
  std::string failure() {
    try {
      run_cdrdaoCopy(job, settings, "1,0,0");
    } catch (const Exception& e) {
      return e.message();
    }
    return "";
  }

  // The order matters: job is constructed from reporter, writer and disc, so they are declared
  // before it and destroyed after it.
  testing::TempDir dir;
  RecordingReporter reporter;
  DriveStatus writer;
  DiscInfo disc;
  ToolJob job;
  CdrdaoSettings settings;
};

TEST_F(CdrdaoCopyTest, ReportsProgressAndTheMastersFirstTrack) {
  fakeCdrdao(
      "echo ' 1      DATA    4      00:00:00(     0)     06:02:27( 27177)'\n"
      "echo 'Wrote 120 of 600 MB (Buffer  97%).'\n"
      "printf 'Wrote 600 of 600 MB (Buffer 100%%).\\r'\n"
      "echo 'Writing finished successfully.'\n");
  EXPECT_EQ(failure(), "");
  EXPECT_EQ(testing::readFile(dir.file("args")),
            "copy -n --on-the-fly --source-driver generic-mmc-raw --driver generic-mmc --speed 4 -v 2 "
            "--source-device 1,0,0 --device 0,1,0\n");
  EXPECT_TRUE(disc.firstTrackIsData);
  EXPECT_EQ(reporter.hints, (std::vector<std::string>{"Track 01: 120 of 600", "Track 01: 600 of 600"}));
  EXPECT_EQ(writer.percent, 100);
  EXPECT_EQ(writer.fifo, 100);
  // The second progress line ends in a carriage return, not a newline, and must still count as a
  // line of its own.
  EXPECT_EQ(reporter.lines.size(), 4u);
  EXPECT_EQ(reporter.lines[1], "CDRECORD Wrote 120 of 600 MB (Buffer  97%).");
}

TEST_F(CdrdaoCopyTest, FailingToolFailsTheCopy) {
  // The empty line echoed last must not replace the error text. The silent tool prints nothing, so
  // the fixed text is expected.
  struct Case {
    const char* name;
    std::string body;
    const char* message;
  } cases[] = {
      {"with its last line",
       "echo 'Wrote 1 of 600 MB (Buffer 90%).'\necho 'ERROR: Write data failed.'\necho\nexit 1\n",
       "ERROR: Write data failed."},
      {"silent", "exit 3\n", "cdrdao failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeCdrdao(c.body);
    EXPECT_EQ(failure(), c.message);
  }
}

}  // namespace
}  // namespace kelvane
