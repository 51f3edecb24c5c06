/*
 * Feeds lines of tool output to a GrowisofsParser and checks the three ways it answers: the
 * returned Outcome, the DiscInfo it changes through a reference, and the GrowisofsFailure it
 * throws. Events are compared as their protocolText(), so the expected hints read as the client
 * would see them. The tables build a new DiscInfo and parser for each case, because the base of
 * the image tool's percentage lives in the parser and carries over from line to line.
 */
#include "engine/GrowisofsParser.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/Exception.h"

namespace kelvane {
namespace {

// In blocks of 2 KB, so 4590208 KB. Expected figures are differences from it: 1048576 bytes
// written are 512 blocks, which leaves kTotal - 512.
constexpr int kTotal = 2295104;

struct Step {
  std::string line;
  std::vector<std::string> hints;
  int percent;  // -1: unchanged
};

TEST(GrowisofsParserTest, TurnsLinesIntoProgressAndCapacity) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Checked once, after the last step; a 0 means that no line of the case set the field.
    int blocksCurrent, blocksRemaining, imageKBytes;
  } cases[] = {
      {"bytes written of the total",
       {{"   1048576/4194304 (25.0%) @0.0x, remaining 0:00 RBU 100.0% UBU  2.0%",
         {"percentDone 25.000000"},
         25}},
       kTotal,
       kTotal - 512,
       0},
      {"a total below one kilobyte does not divide by zero",
       {{"100/200", {"percentDone 0.000000"}, 0}},
       kTotal,
       kTotal,
       0},
      {"image tool progress without a later session",
       {{" 50.34% done, estimate finish Sun Dec 20 22:53:41 2026", {"percentDone 50.340000"}, 50}},
       kTotal,
       0,
       0},
      {"a later session: the first figure is the base",
       {{"Executing 'mkisofs -C 16,11200 -M /dev/sr0 -R . | builtin_dd of=/dev/sr0 obs=32k seek=700'",
         {},
         -1},
        {"  3.00% done, estimate finish", {"percentDone 0.000000"}, 0},
        {" 51.50% done, estimate finish", {"percentDone 50.000000"}, 50},
        {"100.00% done", {"percentDone 100.000000"}, 100}},
       kTotal - 11200,
       0,
       0},
      {"today's tool names the image tool by its own name",
       {{"Executing 'genisoimage -C 16,5120 -M /dev/fd/3 -R . | builtin_dd of=/dev/sr0 obs=32k seek=320'",
         {},
         -1}},
       kTotal - 5120,
       0,
       0},
      {"the end of the image",
       {{"9948 extents written (19 MB)", {"percentDone 100", "KByte 19896"}, -1}},
       kTotal,
       kTotal - 9948,
       19896},
      {"a size line", {{"1234 blocks", {"KByte 2468"}, -1}}, kTotal, 0, 0},
      {"other lines", {{"Total translation table size: 0", {}, -1}, {":-) done", {}, -1}}, kTotal, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiscInfo disc;
    // Both start at the total, so blocksCurrent stays there unless a "-C" line comes: "-C
    // 16,11200" makes it kTotal - 11200.
    disc.blocksTotal = disc.blocksCurrent = kTotal;
    GrowisofsParser parser(disc, "/dev/sr0");
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.line);
      GrowisofsParser::Outcome out = parser.parseLine(s.line);
      std::vector<std::string> hints;
      for (const JobEvent& event : out.events) hints.push_back(protocolText(event));
      EXPECT_EQ(hints, s.hints);
      EXPECT_EQ(out.percent.value_or(-1), s.percent);
    }
    EXPECT_EQ(disc.blocksCurrent, c.blocksCurrent);
    EXPECT_EQ(disc.blocksRemaining, c.blocksRemaining);
    EXPECT_EQ(disc.imageKBytes, c.imageKBytes);
  }
}

// Free room is rounded down and needed room up, so the message cannot show equal figures for a
// session that does not fit: 1230 / 512 gives 2 MB, (2315 + 511) / 512 gives 5 MB.
TEST(GrowisofsParserTest, FailureLinesThrowTheirKind) {
  using Kind = GrowisofsFailure::Kind;
  struct Case {
    const char* line;
    Kind kind;
    const char* message;
  } cases[] = {
      {":-( unable to open64(\"/dev/sr0\",O_RDONLY): No medium found", Kind::kCannotOpen,
       "unable to open /dev/sr0"},
      {":-[ SENSE KEY=3h/ASC=0Ch/ASCQ=00h]", Kind::kDriveError, ":-[ SENSE KEY=3h/ASC=0Ch/ASCQ=00h]"},
      {":-[ LBA=1a0h: SENSE KEY=3h]", Kind::kDriveError, ":-[ LBA=1a0h: SENSE KEY=3h]"},
      {":-[ WRITE@LBA=1a0h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error", Kind::kDriveError,
       ":-[ WRITE@LBA=1a0h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error"},
      {":-( /dev/sr0: 1230 blocks are free, 2315 to be written!", Kind::kNoRoom,
       "The session does not fit on the disc: 2 MB are free, 5 MB would be written"},
      {":-( /dev/sr1: 12219392 blocks are free, 12500000 to be written!", Kind::kNoRoom,
       "The session does not fit on the disc: 23866 MB are free, 24415 MB would be written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    DiscInfo disc;
    // The "unable to open" message takes its device from this argument, not from the line.
    GrowisofsParser parser(disc, "/dev/sr0");
    try {
      parser.parseLine(c.line);
      // Reached only when parseLine() returns normally; without it a line that no longer throws
      // would pass unnoticed.
      ADD_FAILURE() << "no exception";
    } catch (const GrowisofsFailure& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(GrowisofsParserTest, CapacityInKilobytes) {
  DiscInfo disc;
  disc.blocksTotal = 2295104;
  disc.blocksCurrent = 2000000;
  disc.blocksRemaining = 1990000;
  GrowisofsParser parser(disc, "/dev/sr0");
  EXPECT_EQ(protocolText(parser.capacity()), "capacity 4590208 4000000 3980000");
}

// Figures beyond every disc, as a broken tool might print them: the
// arithmetic saturates and the percent stays a percent.
TEST(GrowisofsParserTest, AbsurdFiguresDoNotOverflow) {
  DiscInfo disc;
  // Close to INT_MAX, so subtracting a start of -2000000000 gives 4000000000, which no longer fits
  // an int.
  disc.blocksTotal = 2000000000;
  GrowisofsParser parser(disc, "/dev/sr0");
  parser.parseLine("Executing 'genisoimage -C 16,-2000000000 -M /dev/fd/3 -R .'");
  EXPECT_EQ(disc.blocksCurrent, INT_MAX);
  // capacity() doubles in long long, so even the saturated INT_MAX comes out whole as 4294967294.
  EXPECT_EQ(protocolText(parser.capacity()), "capacity 4000000000 4294967294 0");
  // The percent divides by 1024 before it multiplies by 100, which keeps the product within long
  // long; the remaining blocks fall far below zero and stop at INT_MIN.
  parser.parseLine("9223372036854775807/9223372036854775807 (100.0%)");
  EXPECT_EQ(disc.blocksRemaining, INT_MIN);

  parser.parseLine("Executing 'genisoimage -C 16,1 -M /dev/fd/3 -R .'");
  EXPECT_EQ(parser.parseLine(" 99.9999999% done").percent, 0);  // the base
  // (1 - 99.9999999) * 100 / 0.0000001 is about -99 thousand million, so it has to be clamped to 0
  // before the cast to int.
  EXPECT_EQ(parser.parseLine(" 1.0% done").percent, 0);         // far below it
}

}  // namespace
}  // namespace kelvane
