// DVD+RW end to end: the daemon writes, formats and blanks DVD+RW media in
// the simulated drives with growisofs-dummy and dvd+rw-format-dummy.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/SimulatedBurn.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

using DVDplusRWTest = SimulatedBurnTest;

// Three burns go onto one disc without ejecting it, so the order of the blocks matters: each
// relies on what the burn before it left there.
TEST_F(DVDplusRWTest, DVDPlusRWWrittenFreshAppendedAndWithBlankTOC) {
  // The fixture is a plain alias with no SetUp of its own, so every test here starts the daemon
  // itself, with this setting, before it touches a drive or the client.
  start({{"DVDSupport", "on"}});
  vdrive({"insert", "0", "dvd+rw", "--formatted"});

  // A blank disc: the append fails, the TOC shows it blank, it starts anew.
  upload("first", {{"one.txt", "first session\n"}});
  ASSERT_EQ("OK ", client_->final("setMedium DVD+RW"));
  std::vector<std::string> reply = client_->command("burnSession", 120s);
  // The same hint is listed twice because this one command runs growisofs twice: first with -M,
  // which appends to an existing file system, then with -Z, which begins a new one.
  expectInOrder(reply, {"HINT growisofs started", "HINT growisofs started", "OK cdrecord success"});
  EXPECT_FALSE(startingWith(reply, "HINT capacity ").empty()) << all(reply);
  std::vector<std::string> runs = growisofsRuns();
  // This has to be an ASSERT, since the lines below index into the list and a short one would be
  // read past its end.
  ASSERT_EQ(2u, runs.size()) << all(runs);
  EXPECT_NE(runs[0].find("-M /dev/sr0"), std::string::npos) << runs[0];
  EXPECT_NE(runs[1].find("-Z /dev/sr0"), std::string::npos) << runs[1];

  // A second session is added to the first.
  upload("second", {{"two.txt", "second session\n"}});
  ASSERT_EQ("OK ", client_->final("setMedium DVD+RW"));
  reply = client_->command("burnSession", 120s);
  expectInOrder(reply, {"HINT growisofs started", "OK cdrecord success"});
  // The list covers the whole test, not just the last command: its size goes 2, 3, 4 over the
  // three burns, so the newest run is at index 2 here and at index 3 after the next one.
  runs = growisofsRuns();
  ASSERT_EQ(3u, runs.size());
  EXPECT_NE(runs[2].find("-M /dev/sr0"), std::string::npos) << runs[2];
  std::string out;
  // With -R isoinfo prints the Rock Ridge names, which keep their lower case; plain ISO 9660 names
  // would not match the searches below.
  ASSERT_EQ(0, runCommand({"/usr/bin/isoinfo", "-i", discImage("0"), "-R", "-f"}, &out));
  EXPECT_NE(out.find("/one.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("/two.txt"), std::string::npos) << out;

  // Blank TOC: the disc starts anew and holds only the third session.
  upload("third", {{"three.txt", "third session\n"}});
  ASSERT_EQ("OK ", client_->final("setMedium DVD+RW"));
  ASSERT_EQ("OK ", client_->final("setBlankTOC"));
  reply = client_->command("burnSession", 120s);
  EXPECT_EQ("OK cdrecord success", reply.back()) << all(reply);
  runs = growisofsRuns();
  // Going from 3 runs to 4 means a single growisofs run, so with setBlankTOC no append is tried
  // first.
  ASSERT_EQ(4u, runs.size());
  EXPECT_NE(runs[3].find("-Z /dev/sr0 -use-the-force-luke"), std::string::npos) << runs[3];
  ASSERT_EQ(0, runCommand({"/usr/bin/isoinfo", "-i", discImage("0"), "-R", "-f"}, &out));
  // The string still held /one.txt from the earlier listing, so this check relies on runCommand
  // replacing its contents rather than adding to them.
  EXPECT_EQ(out.find("/one.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("/three.txt"), std::string::npos) << out;
}

TEST_F(DVDplusRWTest, UnformattedDVDPlusRWIsFormattedOnTheRetry) {
  start({{"DVDSupport", "on"}});
  struct Case {
    const char* name;
    bool faultOnTheFreshWrite;
  } cases[] = {{"growisofs formats as it writes", false}, {"dvd+rw-format after a failed write", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vdrive({"insert", "0", "dvd+rw"});
    // Sense key 3 with code 0C is a SCSI medium error on writing. It is set after the insert and
    // before the burn, and the burn must still end in success.
    if (c.faultOnTheFreshWrite) vdrive({"fault", "0", "sense", "3", "0C", "0", "write error", "--at", "10"});
    upload("unformatted", {{"one.txt", "on a new disc\n"}});
    ASSERT_EQ("OK ", client_->final("setMedium DVD+RW"));
    std::vector<std::string> reply = client_->command("burnSession", 120s);
    EXPECT_EQ("OK cdrecord success", reply.back()) << all(reply);
    // Comparing with the flag checks both directions: the separate format step must appear after
    // the fault and must not appear without it.
    EXPECT_EQ(c.faultOnTheFreshWrite, contains(reply, "HINT dvd-format started")) << all(reply);
    // Without the fault there are 2 starts, the append and the fresh write; with it there are 3,
    // as the write is repeated after formatting. The count comes from this command's reply because
    // one daemon serves both cases.
    EXPECT_EQ(c.faultOnTheFreshWrite ? 3u : 2u, startingWith(reply, "HINT growisofs started").size())
        << all(reply);
    std::string list = vdrive({"list"});
    EXPECT_NE(list.find("formatted"), std::string::npos) << list;
  }
}

TEST_F(DVDplusRWTest, DVDPlusRWBlankWritesAnEmptyFileSystem) {
  start({{"DVDSupport", "on"}});
  // The disc starts with files on it, so that an empty listing after the blank proves something.
  vdrive({"insert", "0", "dvd+rw", "--formatted", "--image", makeIso("old", sampleTree())});
  ASSERT_EQ("OK ", client_->final("setMedium DVD+RW"));
  std::vector<std::string> reply = client_->command("blank fast", 120s);
  expectInOrder(reply, {"HINT cdrecord started", "HINT growisofs started", "OK cdrecord success"});
  std::vector<std::string> runs = growisofsRuns();
  ASSERT_EQ(1u, runs.size()) << daemon_->output();
  // An empty directory of the daemon's own, made for this blank and gone after.
  const std::string home = daemon_->homeDir() + "/blank.";
  EXPECT_NE(runs[0].find("-Z /dev/sr0 " + home), std::string::npos) << runs[0];
  EXPECT_NE(runs[0].find("-use-the-force-luke"), std::string::npos) << runs[0];
  for (const auto& entry : std::filesystem::directory_iterator(daemon_->homeDir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("blank.")) << entry.path();
  std::string out;
  ASSERT_EQ(0, runCommand({"/usr/bin/isoinfo", "-i", discImage("0"), "-R", "-f"}, &out));
  EXPECT_EQ(out.find("readme.txt"), std::string::npos) << out;

  reply = client_->command("blank all", 120s);
  EXPECT_EQ("OK cdrecord success", reply.back()) << all(reply);
  runs = growisofsRuns();
  ASSERT_EQ(2u, runs.size());
  // A full blank takes /dev/zero as its source instead of an empty directory, so no file system is
  // left to list afterwards.
  EXPECT_NE(runs[1].find("-Z /dev/sr0=/dev/zero"), std::string::npos) << runs[1];
}
}  // namespace
}  // namespace kelvane::testing
