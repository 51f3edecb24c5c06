// The DVD+RW steps against small shell scripts standing in for growisofs,
// dvd+rw-format and cdrecord.
#include "engine/Growisofs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "engine/Media.h"
#include "engine/ToolJob.h"
#include "testing/RecordingReporter.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

using Args = std::vector<std::string>;

// In this table -M, which adds a session, is expected only for a directory track with no blank
// TOC, no formatting and no blank disc seen. The other writes use -Z, which starts the disc anew.
TEST(GrowisofsTest, WriteArguments) {
  testing::TempDir dir;
  // Expected unchanged at the end of each directory write, after growisofs's own options. An image
  // write drops them, since the finished file is joined to the device as "/dev/sr0=/s/1.iso".
  const Args mkisofs{"-joliet", "-follow-links", "."};
  struct Case {
    const char* name;
    DVDWrite write;
    // A dry run follows when either the client or the configuration turns the laser off. Likewise
    // -dvd-video needs both the request in the write and videoTS.
    bool laser, videoTS;
    Args expected;
  } cases[] = {
      {"a further session",
       {"/dev/sr0", "/s/1", true},
       true,
       false,
       {"-M", "/dev/sr0", "-joliet", "-follow-links", "."}},
      {"blank TOC",
       {"/dev/sr0", "/s/1", true, true},
       true,
       false,
       {"-Z", "/dev/sr0", "-use-the-force-luke", "-joliet", "-follow-links", "."}},
      {"formatted first",
       {"/dev/sr0", "/s/1", true, false, true},
       true,
       false,
       {"-Z", "/dev/sr0", "-joliet", "-follow-links", "."}},
      {"a blank disc seen",
       {"/dev/sr0", "/s/1", true, false, false, false, false, true},
       true,
       false,
       {"-Z", "/dev/sr0", "-joliet", "-follow-links", "."}},
      {"an image, unchanged", {"/dev/sr0", "/s/1.iso", false}, true, false, {"-Z", "/dev/sr0=/s/1.iso"}},
      {"DVD-Video with VIDEO_TS",
       {"/dev/sr0", "/s/1", true, false, false, true},
       true,
       true,
       {"-M", "/dev/sr0", "-dvd-video", "-joliet", "-follow-links", "."}},
      {"DVD-Video without VIDEO_TS",
       {"/dev/sr0", "/s/1", true, false, false, true},
       true,
       false,
       {"-M", "/dev/sr0", "-joliet", "-follow-links", "."}},
      {"laser off by the client",
       {"/dev/sr0", "/s/1.iso", false, false, false, false, true},
       true,
       false,
       {"-Z", "/dev/sr0=/s/1.iso", "-dry-run"}},
      {"laser off in the configuration",
       {"/dev/sr0", "/s/1", true},
       false,
       false,
       {"-M", "/dev/sr0", "-dry-run", "-joliet", "-follow-links", "."}},
      {"a DVD-R or BD-R to be closed",
       {"/dev/sr1", "/s/1", true, false, false, false, false, false, true},
       true,
       false,
       {"-M", "/dev/sr1", "-dvd-compat", "-joliet", "-follow-links", "."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Growisofs::writeArgs(c.write, c.laser, c.videoTS, mkisofs), c.expected);
  }
}

// "all" overwrites the disc from /dev/zero and passes no directory; "fast" writes a file system
// made from the given directory instead. The last argument adds -dry-run.
TEST(GrowisofsTest, BlankArguments) {
  EXPECT_EQ(Growisofs::blankArgs("/dev/sr0", "all", "", false),
            (Args{"-Z", "/dev/sr0=/dev/zero", "-use-the-force-luke"}));
  EXPECT_EQ(Growisofs::blankArgs("/dev/sr0", "fast", "/home/k/blank.1", true),
            (Args{"-Z", "/dev/sr0", "/home/k/blank.1", "-use-the-force-luke", "-dry-run"}));
}

using testing::RecordingReporter;

/// growisofs follows a plan, one word per attempt: "ok", "fail" (exit 1),
/// "fatal" (exit 150), "open" (cannot open the device). Every tool appends
/// its arguments to "calls".
class DVDStepTest : public ::testing::Test {
 protected:
  // The cdrecord script answers -toc with a track line only if the file "written" exists.
  // Otherwise it prints nothing and exits with 1, which is how a blank disc looks to these tests.
  DVDStepTest() : job(reporter, writer, disc) {
    job.cdrecordPath =
        tool("cdrecord",
             "case \"$*\" in *-toc*) [ -e \"$D/written\" ] && "
             "echo 'track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1';; esac\n");
    // Each attempt is a new process, so the attempt number is kept in the file "count" and picks
    // that line of "plan". The word "full" reports too little room and exits with 28; a missing
    // line falls through to the last branch and fails.
    settings.growisofsPath =
        tool("growisofs",
             "n=$(($(cat \"$D/count\" 2>/dev/null || echo 0) + 1)); echo $n > \"$D/count\"\n"
             "pwd > \"$D/cwd\"\n"
             "case $(sed -n ${n}p \"$D/plan\") in\n"
             "ok) echo \"Executing 'genisoimage -C 16,5120 -M /dev/fd/3 .'\"\n"
             "    echo '  10.00% done, estimate finish'\n"
             "    echo '  55.00% done, estimate finish'\n"
             "    echo '  1048576/4194304 (25.0%) @0.0x, remaining 0:00'\n"
             "    echo '2000 extents written (4 MB)'; exit 0;;\n"
             "open) echo ':-( unable to open64(\"/dev/sr0\",O_RDONLY): No medium found'; exit 123;;\n"
             "fatal) echo ':-( /dev/sr0: media is not recognized as recordable DVD'; exit 150;;\n"
             "full) echo ':-( /dev/sr0: 1230 blocks are free, 2315 to be written!'; exit 28;;\n"
             "*) echo ':-( write failed'; exit 1;;\n"
             "esac\n");
    settings.formatPath = tool("format", "printf '* formatting 12.5%%\\n* formatting 100.0%%\\n'\n");
    // The address given to cdrecord as dev=, while growisofs and the format tool get rawDevice;
    // the expected calls show both.
    job.write.device = "0,1,0";
    track = dir.file("track");
    mkdir(track.c_str(), 0700);
    job.image.dataTrack = track;
    job.image.joliet = true;
    write.rawDevice = "/dev/sr0";
    write.track = track;
    write.dataTrack = true;
  }
  // Writes an executable script that logs its name and arguments before it runs the body, so a
  // call is recorded even when the body fails. Using a name again replaces the script at the same
  // path.
  std::string tool(const std::string& name, const std::string& body) {
    std::string path = dir.file(name);
    testing::writeFile(
        path, "#!/bin/sh\nD='" + dir.path() + "'\necho \"" + name + " $*\" >> \"$D/calls\"\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }
  // Takes one word per line. It does not reset "count", so a test that plans anew removes that
  // file to begin at the first line again.
  void plan(const std::string& words) { testing::writeFile(dir.file("plan"), words); }
  // Returns the logged calls in order, cut short so that the options after the device do not
  // matter: "growisofs -M /dev/sr0 -joliet ..." becomes "growisofs -M /dev/sr0".
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::string text = testing::readFile(dir.file("calls"));
    for (size_t pos = 0; pos < text.size();) {
      // The scripts log with echo, so each line ends in a newline and the search finds one.
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      // Only the tool and its first two words: enough to see the attempt.
      size_t cut = line.find(' ');
      // Once no space is left the loop has to stop, because npos + 1 wraps to 0 and the search
      // would start over. substr() then keeps the whole line.
      for (int i = 0; i < 2 && cut != std::string::npos; ++i) cut = line.find(' ', cut + 1);
      out.push_back(line.substr(0, cut));
      pos = end + 1;
    }
    return out;
  }
  // Returns the message of the Exception, or an empty text when nothing is thrown, so success and
  // failure can be compared in one expectation. Exceptions of other types pass through and fail
  // the test.
  std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const Exception& e) {
      return e.message();
    }
    return "";
  }

  // Members are built in this order and destroyed in reverse: the directory must exist before the
  // constructor writes scripts into it, and reporter, writer and disc come before the job that is
  // built from them.
  testing::TempDir dir;
  RecordingReporter reporter;
  DriveStatus writer;
  DiscInfo disc;
  ToolJob job;
  DVDSettings settings;
  DVDWrite write;
  std::string track;
};

TEST_F(DVDStepTest, TheCapacityStartsAsTheChosenMediumsUntilTheToolTells) {
  plan("ok\n");
  write.blocks = 12219392;  // a 25 GB BD-R
  growisofs(job, settings, write);
  EXPECT_EQ(disc.blocksTotal, 12219392);
  // "-C 16,5120": 5120 blocks are in use before the new session.
  EXPECT_EQ(disc.blocksCurrent, 12219392 - 5120);
}

TEST_F(DVDStepTest, OneAttemptReportsProgressAndCapacity) {
  plan("ok\n");
  job.mkisofs.imageOnTheFly = false;  // growisofs writes itself: still no "-o"
  job.image.imageFile = dir.file("cdimage0.iso");
  EXPECT_EQ(failure([&] { growisofs(job, settings, write); }), "");
  std::string args = testing::readFile(dir.file("calls"));
  EXPECT_EQ(args.find(" -o "), std::string::npos) << args;
  EXPECT_EQ(args.find("cdimage0.iso"), std::string::npos) << args;
  EXPECT_NE(args.find("growisofs -M /dev/sr0 -joliet"), std::string::npos) << args;
  // The script stores its pwd, so this holds only if the tool is started inside the track
  // directory, the place that a "." argument refers to.
  EXPECT_EQ(testing::readFile(dir.file("cwd")), track + "\n");
  // The "-C" line makes 10.00 the base, so 55.00 counts as (55 - 10) * 100 / 90 = 50. At the end
  // 5120 blocks have gone from the used figure and the 2000 extents from the free one, each
  // doubled to kilobytes.
  EXPECT_EQ(reporter.hints,
            (std::vector<std::string>{"growisofs started", "percentDone 0.000000", "percentDone 50.000000",
                                      "percentDone 25.000000", "percentDone 100", "KByte 4000",
                                      "capacity 4590208 4579968 4586208"}));
  // The extents line sends "percentDone 100" but sets no percent for the writer, so the 25 of the
  // line before it stays.
  EXPECT_EQ(writer.percent, 25);
  EXPECT_EQ(reporter.lines.front(), "MKISOFS Executing 'genisoimage -C 16,5120 -M /dev/fd/3 .'");
}

// growisofs() makes a single attempt, so one word per plan is enough. Exit codes 1 and 150 give
// the same message, while "open" is told by the line the tool prints.
TEST_F(DVDStepTest, EveryFailingResultFailsTheAttempt) {
  for (const char* word : {"fail", "fatal"}) {
    SCOPED_TRACE(word);
    std::filesystem::remove(dir.file("count"));
    plan(std::string(word) + "\n");
    EXPECT_EQ(failure([&] { growisofs(job, settings, write); }), "growisofs failed");
  }
  std::filesystem::remove(dir.file("count"));
  plan("open\n");
  EXPECT_EQ(failure([&] { growisofs(job, settings, write); }), "unable to open /dev/sr0");
}

// Runs writeDVD(), which picks the next attempt by the kind of failure. Where a failure must
// stand, the plan still ends in "ok", so one attempt too many would succeed and change both the
// message and the calls.
TEST_F(DVDStepTest, RetriesFollowWhatTheFailureSays) {
  struct Case {
    const char* name;
    std::string plan;
    // written stands for a disc that already has a track: it creates the file the cdrecord script
    // looks for. blankTOC and format are copied into the write.
    bool blankTOC, format, written;
    // The complete list in order, so it also proves what was not run, such as a second -toc after
    // the disc was found blank.
    std::vector<std::string> calls;
    const char* message;
  } cases[] = {
      {"fresh write", "ok\n", false, false, true, {"growisofs -M /dev/sr0"}, ""},
      {"cannot open, then fine",
       "open\nok\n",
       false,
       false,
       true,
       {"growisofs -M /dev/sr0", "growisofs -M /dev/sr0"},
       ""},
      {"a blank disc starts anew",
       "fail\nok\n",
       false,
       false,
       false,
       {"growisofs -M /dev/sr0", "cdrecord dev=0,1,0 -toc", "growisofs -Z /dev/sr0"},
       ""},
      {"a blank disc that still fails is formatted",
       "fail\nfail\nok\n",
       false,
       false,
       false,
       {"growisofs -M /dev/sr0", "cdrecord dev=0,1,0 -toc", "growisofs -Z /dev/sr0", "format /dev/sr0",
        "growisofs -Z /dev/sr0"},
       ""},
      {"a written disc: the failure stands",
       "fail\nok\n",
       false,
       false,
       true,
       {"growisofs -M /dev/sr0", "cdrecord dev=0,1,0 -toc"},
       "growisofs failed"},
      {"blank TOC formats after a failure",
       "fail\nok\n",
       true,
       false,
       true,
       {"growisofs -Z /dev/sr0", "format /dev/sr0", "growisofs -Z /dev/sr0"},
       ""},
      {"asked to format", "ok\n", false, true, true, {"format /dev/sr0", "growisofs -Z /dev/sr0"}, ""},
      {"a session larger than the room stands at once",
       "full\nok\n",
       false,
       false,
       false,
       {"growisofs -M /dev/sr0"},
       "The session does not fit on the disc: 2 MB are free, 5 MB would be written"},
      {"three attempts at most",
       "open\nopen\nopen\nok\n",
       false,
       false,
       true,
       {"growisofs -M /dev/sr0", "growisofs -M /dev/sr0", "growisofs -M /dev/sr0"},
       "unable to open /dev/sr0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "calls" is only ever appended to and "count" goes on counting, so leftovers would leak into
    // the next case. Removing a file that is not there is no error.
    for (const char* f : {"count", "calls", "written"}) std::filesystem::remove(dir.file(f));
    if (c.written) testing::writeFile(dir.file("written"), "");
    plan(c.plan);
    write.blankTOC = c.blankTOC;
    write.format = c.format;
    write.blankDiscSeen = true;  // left from an earlier write: cleared at the start
    EXPECT_EQ(failure([&] { writeDVD(job, settings, write); }), c.message);
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(DVDStepTest, FormattingReportsItsFigureAndOnlyLogsAFailure) {
  // The backspaces put both figures on one line, the way a tool overwrites its own display. Both
  // must still be reported, and the exit code 1 must not become an exception.
  settings.formatPath = tool("format", "printf '* formatting 12.5%%\\b\\b\\b\\b\\b50.0%%\\n'\nexit 1\n");
  EXPECT_EQ(failure([&] { run_DVDplusRW_format(job, settings, "/dev/sr0"); }), "");
  EXPECT_EQ(reporter.hints, (std::vector<std::string>{"dvd-format started", "percentDone 12.500000",
                                                      "percentDone 50.000000"}));
  EXPECT_EQ(writer.percent, 50);
}

TEST_F(DVDStepTest, BlankingWritesZerosOrAFreshEmptyFileSystem) {
  // Looks at each argument that is a directory and stores its name and its listing, hidden files
  // included. This has to happen while the tool runs, because the directory is gone once the call
  // returns.
  settings.growisofsPath =
      tool("growisofs",
           "for a; do [ -d \"$a\" ] && ls -A \"$a\" > \"$D/listing\" && echo \"$a\" > \"$D/dir\"; done\n"
           "echo '  2097152/4194304 (50.0%) @1.0x, remaining 0:01'\n");
  const std::string home = dir.file("home");
  mkdir(home.c_str(), 0700);
  const long bdBlocks = Media::byWord("BD-RE")->blocks;
  EXPECT_EQ(failure([&] { run_growisofsBlank(job, settings, "/dev/sr0", "all", false, home, bdBlocks); }),
            "");
  EXPECT_EQ(calls().back(), "growisofs -Z /dev/sr0=/dev/zero");
  // 2097152 of 4194304 bytes is 50 percent.
  EXPECT_EQ(reporter.hints, (std::vector<std::string>{"growisofs started", "percentDone 50.000000"}));
  EXPECT_EQ(writer.state, kDriveBlanking);
  EXPECT_EQ(job.disc.blocksCurrent, bdBlocks);  // what the history counts: the disc's size

  // The same step with "fast" and a dry run; the scripts and the reporter carry over from the
  // first call.
  EXPECT_EQ(failure([&] { run_growisofsBlank(job, settings, "/dev/sr0", "fast", true, home, bdBlocks); }),
            "");
  std::string used = testing::readFile(dir.file("dir"));
  // The directory is made below home under a name that starts with "blank.".
  EXPECT_TRUE(used.starts_with(home + "/blank.")) << used;
  EXPECT_EQ(testing::readFile(dir.file("listing")), "");
  EXPECT_TRUE(std::filesystem::is_empty(home)) << "the empty directory stays behind";
  // The log holds both calls, but only the second was a dry run, so a match can come from that one
  // alone.
  std::string last = testing::readFile(dir.file("calls"));
  EXPECT_NE(last.find("-use-the-force-luke -dry-run"), std::string::npos) << last;
}

}  // namespace
}  // namespace kelvane
