/*
 * Runs the built control command as a person or script would and judges it by its exit status, its
 * messages and what a later listing says. One fixture helper runs a command and hands back the
 * whole result; the other picks a single value out of a new listing. State passes between commands
 * through the state directory, so the commands within a test build on each other.
 */
#include "vdrive/VdriveControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "vdrive/VdriveTest.h"

namespace kelvane::vdrive {
namespace {

using namespace kelvane::vdrive::testing;

class VdriveControlTest : public VdriveTest {
 protected:
  // Hides the control of VdriveTest, which asserts status 0 and returns nothing; these tests also
  // need the output, and the status of commands that are meant to fail.
  ToolResult control(const std::vector<std::string>& args) { return tools_.control(args); }
  // The value of "key:" in the listing of drive n.
  std::string listed(int n, const std::string& key) {
    ToolResult r = control({"list"});
    EXPECT_EQ(r.status, 0) << r.output;
    bool inDrive = false;
    for (const std::string& l : r.lines()) {
      // Eight characters are compared, the length of "drive 1:", so n must have one digit. Each
      // heading sets the flag anew, which keeps the same key of another drive from matching.
      if (l.compare(0, 6, "drive ") == 0) inDrive = l.compare(0, 8, "drive " + std::to_string(n) + ":") == 0;
      std::string prefix = "  " + key + ":";
      if (inDrive && l.compare(0, prefix.size(), prefix) == 0) {
        size_t b = l.find_first_not_of(' ', prefix.size());
        return b == std::string::npos ? "" : l.substr(b);
      }
    }
    return "";
  }
};

TEST_F(VdriveControlTest, TrayAndMediumFollowTheCommands) {
  std::string image = work_.file("x.iso");
  writeFile(image, std::string(5000, 'x'));
  struct Case {
    std::vector<std::string> command;
    const char* tray;
    const char* medium;  // the start of the medium line
  };
  // The rows run in order on drive 1, and each starts from what the one before left. The first
  // three name that drive by address, device path and index.
  const Case cases[] = {
      {{"open", "0,1,0"}, "open", "CD-R, blank"},
      {{"close", "/dev/sr1"}, "closed", "CD-R, blank"},
      {{"remove", "1"}, "open", "none"},
      {{"insert", "1", "dvd+rw"}, "closed", "DVD+RW, unformatted, blank"},
      {{"insert", "1", "dvd+rw", "--formatted"}, "closed", "DVD+RW, formatted, blank"},
      {{"insert", "1", "cd-rw", "--image", image}, "closed", "CD-RW, 1 session, 1 track, appendable"},
      {{"insert", "1", "cd-r", "--image", image, "--image", image, "--closed"},
       "closed",
       "CD-R, 2 sessions, 2 tracks, closed"},
      {{"insert", "1", "dvd+r", "--capacity", "5000"}, "closed", "DVD+R, blank, 0 of 5000 sectors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0] + " " + c.command.back());
    ToolResult r = control(c.command);
    // Stops at the first failed command, since the later rows would start from the wrong state.
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(listed(1, "tray"), c.tray);
    EXPECT_EQ(listed(1, "medium").compare(0, strlen(c.medium), c.medium), 0) << listed(1, "medium");
  }
  // The other writer was not touched.
  EXPECT_EQ(listed(0, "medium").compare(0, 11, "CD-R, blank"), 0);
}

TEST_F(VdriveControlTest, BadCommandLinesAreRefusedWithAClearText) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{}, 2, "missing a command"},
      {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"insert", "0"}, 2, "missing a medium kind"},
      {{"insert", "0", "floppy"}, 1, "unknown medium 'floppy'"},
      {{"insert", "0,5,0", "cd-r"}, 1, "no simulated drive at '0,5,0'"},
      {{"insert", "0", "cd-r", "--image", "/nonexistent.iso"}, 1, "cannot open /nonexistent.iso"},
      {{"insert", "0", "cd-r", "--formatted"}, 2, "only a DVD+RW, DVD-RW or BD-RE can be --formatted"},
      {{"fault", "0", "crash", "150"}, 2, "PERCENT must be a number from 0 to 100"},
      {{"fault", "0", "gremlins"}, 2, "unknown fault 'gremlins'"},
      {{"speed", "warp"}, 2, "speed is fast or realtime"},
      {{"autofeed", "cd-r", "2"}, 1, "auto-feed is for writers"},
      {{"export", "0", "/tmp/x", "--removed", "7"}, 1, "no disc in 0,0,0 with that serial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ToolResult r = control(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_TRUE(r.has(c.message)) << r.output;
  }
  ToolResult help = control({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.has("Usage: kelvane-vdrive")) << help.output;
  // The help names every kind a drive takes (as the refusal of an unknown
  // one lists them), with the size a fresh one has.
  ToolResult unknown = control({"insert", "0", "floppy"});
  const size_t known = unknown.output.find("(known: none, ");
  ASSERT_NE(known, std::string::npos) << unknown.output;
  std::string kinds = unknown.output.substr(known + 14);
  kinds = kinds.substr(0, kinds.find(')'));
  // For "cd-r, cd-rw" the first turn takes 0 to 4 and goes on at 6; the second finds no further
  // separator, ends at the size 11 and sets at to 13, which ends the loop.
  for (size_t at = 0; at < kinds.size();) {
    size_t end = std::min(kinds.find(", ", at), kinds.size());
    const std::string kind = kinds.substr(at, end - at);
    at = end + 2;
    SCOPED_TRACE(kind);
    // The comma or blank after the name keeps cd-r from being found inside cd-rw.
    EXPECT_TRUE(help.has(" " + kind + ",") || help.has(" " + kind + " ")) << help.output;
    ASSERT_EQ(control({"insert", "0", kind}).status, 0);
    const std::string medium = listed(0, "medium");  // "CD-R, blank, 0 of 359847 sectors used ..."
    const size_t of = medium.find(" of ");
    ASSERT_NE(of, std::string::npos) << medium;
    const std::string sectors = medium.substr(of + 4, medium.find(' ', of + 4) - of - 4);
    EXPECT_TRUE(help.has(sectors)) << sectors << " sectors, not in\n" << help.output;
  }
}

TEST_F(VdriveControlTest, ResetBuildsTheRequestedDrives) {
  // Puts in something other than the CD-R of a fresh drive, so the last check shows that reset
  // replaced the medium too.
  ASSERT_EQ(control({"insert", "0", "cd-rw"}).status, 0);
  ToolResult r = control({"reset", "--writers", "1", "--readers", "2"});
  ASSERT_EQ(r.status, 0) << r.output;
  ToolResult scan = tools_.cdrecord({"-scanbus"});
  std::vector<std::string> models;
  // The address is the five characters after the first one of a scan line, such as "0,1,0". The
  // capabilities of the drive at that address then tell a writer from a reader.
  for (const std::string& l : scan.lines())
    if (l.find("CD-ROM") != std::string::npos)
      models.push_back(l.substr(1, 5) +
                       (tools_.cdrecord({"dev=" + l.substr(1, 5), "-prcap"}).has("Does write CD-R")
                            ? " writer"
                            : " reader"));
  EXPECT_EQ(models, (std::vector<std::string>{"0,0,0 writer", "0,1,0 reader", "0,2,0 reader"}));
  EXPECT_EQ(listed(0, "medium").compare(0, 11, "CD-R, blank"), 0);
}

TEST_F(VdriveControlTest, WrittenDiscsTakenOutStayExportable) {
  std::string image = work_.file("s.iso");
  std::string bytes(70000, '\0');
  // The pattern repeats every 251 bytes, out of step with the 2048 bytes of a data sector: the
  // second sector starts with 2048 % 251 = 40, so a lost or swapped sector would show. The length
  // is uneven too: 70000 bytes are 34 sectors and 368 bytes.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  writeFile(image, bytes);
  ASSERT_EQ(control({"insert", "0", "cd-r", "--image", image}).status, 0);  // serial 2
  // Pushes the written disc out of the drive, which must keep it under its serial.
  ASSERT_EQ(control({"insert", "0", "cd-r"}).status, 0);
  EXPECT_NE(listed(0, "removed").find("2"), std::string::npos) << listed(0, "removed");
  std::string out = work_.file("out");
  ToolResult r = control({"export", "0", out, "--removed", "2"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(readFile(out + "/session1.iso") == bytes);
  r = control({"export", "0", work_.file("blank")});
  EXPECT_TRUE(r.has("the disc is blank")) << r.output;
}

}  // namespace
}  // namespace kelvane::vdrive
