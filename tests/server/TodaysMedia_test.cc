// Today's media end to end: the daemon finds the simulated machine's
// writers (today's model names, found by what they report they can write)
// and burns a DVD+R, a DVD-R in two sessions and a BD-R; each disc is read
// back with isoinfo, a tool of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/SimulatedBurn.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

using TodaysMediaTest = SimulatedBurnTest;

// The files isoinfo lists in the session starting at sector start.
std::string listing(const std::string& image, long start = 0) {
  std::string out;
  std::vector<std::string> args = {"/usr/bin/isoinfo", "-i", image, "-R", "-f"};
  if (start > 0) args.insert(args.end(), {"-T", std::to_string(start)});
  EXPECT_EQ(0, runCommand(args, &out)) << out;
  return out;
}

std::string extract(const std::string& image, const std::string& path) {
  std::string out;
  EXPECT_EQ(0, runCommand({"/usr/bin/isoinfo", "-i", image, "-R", "-x", path}, &out)) << out;
  return out;
}

// The simulated machine's writers carry only today's model names: they are
// found by what they report, and the pages name them with their full type
// text (vendor, model, revision from the inquiry).
TEST_F(TodaysMediaTest, WritersWithTodaysNamesAreFoundAndNamedInFull) {
  start({{"DVDSupport", "on"}});
  const std::string host = "Host: 127.0.0.1\r\n";
  WebAnswer status = webGet(daemon_->port(), "/status.html", host);
  ASSERT_EQ(status.status, 200) << status.header << status.body;
  EXPECT_NE(status.body.find("TSSTcorp CDDVDW SH-S223F 1.00"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find("HL-DT-ST BD-RE BH16NS40 1.00"), std::string::npos) << status.body;
  WebAnswer report = webGet(daemon_->port(), "/config.html", host);
  ASSERT_EQ(report.status, 200) << report.header;
  EXPECT_NE(report.body.find("TSSTcorp CDDVDW SH-S223F 1.00"), std::string::npos) << report.body;
  EXPECT_NE(report.body.find("0,0,0"), std::string::npos) << report.body;
  EXPECT_NE(report.body.find("0,1,0"), std::string::npos) << report.body;
}

TEST_F(TodaysMediaTest, DataDVDPlusRIsWrittenAndReadsBack) {
  start({{"DVDSupport", "on"}});
  vdrive({"insert", "0", "dvd+r"});
  upload("dvd", {{"docs/", ""}, {"docs/readme.txt", "a DVD+R of today\n"}});
  ASSERT_EQ("OK ", client_->final("setMedium DVD+R"));
  ASSERT_EQ("OK ", client_->final("setVerify"));
  std::vector<std::string> reply = client_->command("burnSession", 120s);
  ASSERT_EQ("OK cdrecord success", reply.back()) << all(reply);
  std::string image = discImage("0");
  EXPECT_NE(listing(image).find("/docs/readme.txt"), std::string::npos);
  EXPECT_EQ("a DVD+R of today\n", extract(image, "/docs/readme.txt"));
}

TEST_F(TodaysMediaTest, DVDMinusRTakesTwoSessionsThenIsClosed) {
  start({{"DVDSupport", "on"}});
  vdrive({"insert", "0", "dvd-r"});
  // Protocol 2: the disc stays open unless the client closes it.
  ASSERT_EQ("OK ", client_->final("setProtocol 2"));
  upload("first", {{"one.txt", "first session\n"}});
  ASSERT_EQ("OK ", client_->final("setMedium DVD-R"));
  std::vector<std::string> reply = client_->command("burnSession", 120s);
  ASSERT_EQ("OK cdrecord success", reply.back()) << all(reply);
  std::vector<std::string> runs = growisofsRuns();
  ASSERT_FALSE(runs.empty());
  EXPECT_NE(runs.back().find("-Z /dev/sr0"), std::string::npos) << runs.back();
  EXPECT_EQ(runs.back().find("-dvd-compat"), std::string::npos) << runs.back();

  upload("second", {{"two.txt", "second session\n"}});
  ASSERT_EQ("OK ", client_->final("setMedium DVD-R"));
  ASSERT_EQ("OK ", client_->final("setCloseCD"));
  ASSERT_EQ("OK ", client_->final("setVerify"));
  reply = client_->command("burnSession", 120s);
  ASSERT_EQ("OK cdrecord success", reply.back()) << all(reply);
  EXPECT_FALSE(startingWith(reply, "HINT verifying").empty()) << all(reply);
  runs = growisofsRuns();
  EXPECT_NE(runs.back().find("-M /dev/sr0"), std::string::npos) << runs.back();
  EXPECT_NE(runs.back().find("-dvd-compat"), std::string::npos) << runs.back();

  // The second session holds both files; the first one only its own.
  std::string list = vdrive({"list"});
  EXPECT_NE(list.find("DVD-R, 2 sessions, 2 tracks, closed"), std::string::npos) << list;
  std::string image = discImage("0");
  // Protocol 2 leaves out the Rock Ridge names: the plain ISO 9660 ones show.
  std::string first = listing(image);
  EXPECT_NE(first.find("/ONE.TXT;1"), std::string::npos) << first;
  EXPECT_EQ(first.find("/TWO.TXT;1"), std::string::npos) << first;
  // Where the second session starts, as the drive tells.
  size_t t = list.find("(last session: isoinfo -i IMAGE -T ");
  ASSERT_NE(t, std::string::npos) << list;
  long next = std::stol(list.substr(t + 35));
  std::string second = listing(image, next);
  EXPECT_NE(second.find("/ONE.TXT;1"), std::string::npos) << second;
  EXPECT_NE(second.find("/TWO.TXT;1"), std::string::npos) << second;
  std::string two;
  EXPECT_EQ(
      0, runCommand({"/usr/bin/isoinfo", "-i", image, "-T", std::to_string(next), "-x", "/TWO.TXT;1"}, &two));
  EXPECT_EQ("second session\n", two);
}

TEST_F(TodaysMediaTest, BDRIsWrittenOnTheBlurayWriter) {
  // The machine's second writer is the BD writer (raw device /dev/sr1).
  start({{"DVDSupport", "on"}, {"CDwriters", "0,1,0"}});
  vdrive({"insert", "1", "bd-r"});
  upload("bd", {{"film/", ""}, {"film/notes.txt", "a BD-R of today\n"}});
  ASSERT_EQ("OK ", client_->final("setMedium BD-R"));
  ASSERT_EQ("OK ", client_->final("setVerify"));
  std::vector<std::string> reply = client_->command("burnSession", 120s);
  ASSERT_EQ("OK cdrecord success", reply.back()) << all(reply);
  // The capacity is the 25 GB disc's, not a DVD's.
  // The drive's own report names the disc.
  EXPECT_FALSE(startingWith(reply, "HINT medium BD-R").empty()) << all(reply);
  std::vector<std::string> capacity = startingWith(reply, "HINT capacity ");
  ASSERT_FALSE(capacity.empty()) << all(reply);
  EXPECT_TRUE(capacity.back().starts_with("HINT capacity 24438784 ")) << all(reply);
  std::string image = discImage("1");
  EXPECT_EQ("a BD-R of today\n", extract(image, "/film/notes.txt"));
}

TEST_F(TodaysMediaTest, BDREIsFormattedWrittenAndVerified) {
  start({{"DVDSupport", "on"}, {"CDwriters", "0,1,0"}});
  vdrive({"insert", "1", "bd-re"});
  upload("backup", {{"data.txt", "a BD-RE of today\n"}});
  ASSERT_EQ("OK ", client_->final("setMedium BD-RE"));
  ASSERT_EQ("OK ", client_->final("setFormat"));
  ASSERT_EQ("OK ", client_->final("setVerify"));
  std::vector<std::string> reply = client_->command("burnSession", 120s);
  ASSERT_EQ("OK cdrecord success", reply.back()) << all(reply);
  expectInOrder(reply, {"HINT dvd-format started", "HINT growisofs started", "OK cdrecord success"});
  EXPECT_FALSE(startingWith(reply, "HINT verifying").empty()) << all(reply);
  EXPECT_EQ("a BD-RE of today\n", extract(discImage("1"), "/data.txt"));
  std::string list = vdrive({"list"});
  EXPECT_NE(list.find("BD-RE, formatted"), std::string::npos) << list;

  // Blanking a BD-RE overwrites it with growisofs, as a DVD+RW.
  ASSERT_EQ("OK ", client_->final("setMedium BD-RE"));
  reply = client_->command("blank fast", 120s);
  expectInOrder(reply, {"HINT growisofs started", "OK cdrecord success"});
  EXPECT_EQ(listing(discImage("1")).find("data.txt"), std::string::npos);
}

// The other kinds, each written and verified on the BD writer, which takes them all.
TEST_F(TodaysMediaTest, EveryOtherKindIsWrittenAndVerified) {
  start({{"DVDSupport", "on"}, {"CDwriters", "0,1,0"}});
  struct Case {
    const char* vdriveKind;
    const char* medium;
    const char* capacityKB;  // of a fresh disc, as the first capacity hint gives it
  } cases[] = {
      {"dvd-rw", "DVD-RW", "4596992"},
      {"dvd+r-dl", "DVD+R-DL", "8347648"},
      {"bd-r-dl", "BD-R-DL", "48877568"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.medium);
    vdrive({"insert", "1", c.vdriveKind});
    upload(std::string("s-") + c.vdriveKind, {{"kind.txt", std::string(c.medium) + "\n"}});
    ASSERT_EQ("OK ", client_->final(std::string("setMedium ") + c.medium));
    ASSERT_EQ("OK ", client_->final("setVerify"));
    std::vector<std::string> reply = client_->command("burnSession", 120s);
    ASSERT_EQ("OK cdrecord success", reply.back()) << all(reply);
    EXPECT_FALSE(startingWith(reply, std::string("HINT medium ") + c.medium).empty()) << all(reply);
    EXPECT_FALSE(startingWith(reply, "HINT verifying").empty()) << all(reply);
    std::vector<std::string> capacity = startingWith(reply, "HINT capacity ");
    ASSERT_FALSE(capacity.empty()) << all(reply);
    EXPECT_TRUE(capacity.back().starts_with(std::string("HINT capacity ") + c.capacityKB + " "))
        << capacity.back();
    EXPECT_EQ(std::string(c.medium) + "\n", extract(discImage("1"), "/kind.txt"));
  }
}

TEST_F(TodaysMediaTest, SessionLargerThanTheDiscIsRefused) {
  start({{"DVDSupport", "on"}});
  vdrive({"insert", "0", "dvd-r", "--capacity", "1000"});
  upload("big", {{"big.bin", std::string(3 * 1024 * 1024, 'x')}});
  ASSERT_EQ("OK ", client_->final("setMedium DVD-R"));
  std::vector<std::string> reply = client_->command("burnSession", 120s);
  EXPECT_TRUE(reply.back().starts_with("ERR The session does not fit on the disc: 1 MB are free"))
      << all(reply);
}

}  // namespace
}  // namespace kelvane::testing
