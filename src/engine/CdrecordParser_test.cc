/*
 * Feeds literal cdrecord output to CdrecordParser and checks what it leaves behind: facts in the
 * attached DiscInfo, sense data per command, megabyte counts, and the exceptions that end a run.
 * The free functions for capacity, progress, fixation and blanking are checked on the same parsed
 * state or on plain numbers. The parser accumulates state from line to line, so the order of lines
 * within a case matters. The cases whose state would otherwise carry over build a new parser for
 * each table row.
 */
#include "engine/CdrecordParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Exception.h"

namespace kelvane {
namespace {

/// Feeds lines until one throws; returns the exception's text or "".
std::string feed(CdrecordParser& parser, const std::vector<std::string>& lines) {
  // Lines after the one that throws are not parsed, just as a run ends there. The base class is
  // caught by reference, so RestartWithoutMulti also comes back as its text and its type is lost;
  // a test that cares about the type has to call parseLine itself.
  for (const std::string& line : lines) {
    try {
      parser.parseLine(line);
    } catch (const Exception& e) {
      return e.message();
    }
  }
  return "";
}

TEST(CdrecordParserTest, DiscFactsFromSingleLines) {
  struct Case {
    std::string line;
    CdrecordParser::LineKind kind;
    std::function<void(const DiscInfo&)> check;
  } cases[] = {
      {"Blocks total: 359847 Blocks current: 359847 Blocks remaining: 10000", CdrecordParser::kCapacityLine,
       [](const DiscInfo& d) {
         // The capacity below ends in 0 because the disc is empty (current equals total), which
         // keeps back 11250 blocks: 10000 - 11250 is negative and is clamped. With 2048-byte
         // sectors k is 4, so the total is 359847 * 4 / 2 = 719694 KB.
         EXPECT_EQ(359847, d.blocksTotal);
         EXPECT_EQ("capacity 719694 719694 0", protocolText(cdrecordCapacity(d)));
       }},
      {"Blocks total: 359847 Blocks current: 300000 Blocks remaining: 20000", CdrecordParser::kCapacityLine,
       [](const DiscInfo& d) {
         // Current differs from total, so the smaller overhead of 6750 applies: (20000 - 6750) * 4
         // / 2 = 26500 KB.
         EXPECT_EQ("capacity 719694 600000 26500", protocolText(cdrecordCapacity(d)));
       }},
      {"Current Secsize: 2352", CdrecordParser::kOtherLine,
       [](const DiscInfo& d) { EXPECT_EQ(2352, d.sectorSize); }},
      {"  Is erasable", CdrecordParser::kOtherLine, [](const DiscInfo& d) { EXPECT_TRUE(d.erasable); }},
      {"  Manuf. index: 25", CdrecordParser::kOtherLine,
       [](const DiscInfo& d) { EXPECT_EQ(25, d.manufacturerIndex); }},
      {"Starting to write CD/DVD at speed  16.0 in real TAO mode for single session.",
       CdrecordParser::kOtherLine,
       [](const DiscInfo& d) {
         // The speed is read with %d, which stops at the point: "16.0" yields 16.
         EXPECT_EQ(16, d.writeSpeed);
         EXPECT_TRUE(d.singleSession);
       }},
      {"Mounted media type:       BD-R sequential recording  ", CdrecordParser::kOtherLine,
       [](const DiscInfo& d) { EXPECT_EQ("BD-R sequential recording", d.mediumType); }},
      {"Mounted media type:       DVD+R/DL", CdrecordParser::kOtherLine,
       [](const DiscInfo& d) { EXPECT_EQ("DVD+R/DL", d.mediumType); }},
      {"Current: 0x0041 (BD-R sequential recording)", CdrecordParser::kOtherLine,
       [](const DiscInfo& d) { EXPECT_EQ("BD-R sequential recording", d.mediumType); }},
      {"Current Secsize: 2048", CdrecordParser::kOtherLine,
       [](const DiscInfo& d) { EXPECT_EQ("", d.mediumType); }},
      {"Starting to write CD/DVD/BD at speed  48.0 in real TAO mode for single session.",
       CdrecordParser::kOtherLine,
       [](const DiscInfo& d) {
         // The first format fails at "/BD" before it converts anything, so this line is picked up
         // by the second format of the same condition.
         EXPECT_EQ(48, d.writeSpeed);
         EXPECT_TRUE(d.singleSession);
       }},
      {"Starting to write CD/DVD/BD at speed   8.0 in real SAO mode for multi session.",
       CdrecordParser::kOtherLine,
       [](const DiscInfo& d) {
         EXPECT_EQ(8, d.writeSpeed);
         EXPECT_FALSE(d.singleSession);
       }},
      {"Starting to write CD/DVD at speed   0.0 in dummy SAO mode for multi session.",
       CdrecordParser::kOtherLine,
       [](const DiscInfo& d) {
         // A reported speed of 0 is stored as 1, so that later divisions by the speed stay
         // defined.
         EXPECT_EQ(1, d.writeSpeed);
         EXPECT_FALSE(d.singleSession);
       }},
      {"Track 01:   12 of  300 MB written (fifo 100%) [buf  99%]  16.2x.", CdrecordParser::kProgressLine,
       [](const DiscInfo&) {}},
      {"Track 01: Total bytes read/written: 4364288/4364288 (2131 sectors).", CdrecordParser::kOtherLine,
       [](const DiscInfo&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    DiscInfo disc;
    disc.singleSession = true;  // "multi session" must clear it
    // Starts as the opposite of what the "Is erasable" row expects, so that row passes only if the
    // parser sets the flag.
    disc.erasable = false;
    CdrecordParser parser(&disc);
    parser.parseLine(c.line);
    // The kind is reset at the start of every parseLine. The "Total bytes" row shows why three
    // converted numbers are demanded for progress: it begins like a progress line, but only the
    // track number converts, so it stays kOtherLine.
    EXPECT_EQ(c.kind, parser.lineKind());
    c.check(disc);
  }
}

TEST(CdrecordParserTest, PromptsAndFatalLinesStopTheRun) {
  const std::string lastChance = "Last chance to quit, starting real write in    9 seconds.";
  // 11249 remaining blocks is the highest count that still forces a restart; 11250, one more, lets
  // a multisession write go on. The two capacity lines pin both sides of that limit.
  const std::string capacity11249 = "Blocks total: 359847 Blocks current: 300000 Blocks remaining: 11249";
  const std::string capacity11250 = "Blocks total: 359847 Blocks current: 300000 Blocks remaining: 11250";
  const std::string multi = "Starting to write CD/DVD at speed  16.0 in real TAO mode for multi session.";
  const std::string single = "Starting to write CD/DVD at speed  16.0 in real TAO mode for single session.";
  struct Case {
    const char* name;
    bool overburn;
    std::vector<std::string> lines;
    // Empty when every line is to be parsed without an exception. In the "image too big" row 11250
    // blocks remain, so the text can come only from the earlier warning and not from the check for
    // another session.
    std::string thrown;
    // True just for the two outcomes of the "Last chance" prompt. The other fatal lines throw
    // without calling the stop callback.
    bool stopped;
  } cases[] = {
      {"image too big",
       false,
       {"WARNING: Data may not fit on current disk.", multi, capacity11250, lastChance},
       "may not fit",
       true},
      {"image too big but overburning",
       true,
       {"WARNING: Data may not fit on current disk.", capacity11250, multi, lastChance},
       "",
       false},
      {"no room for another session", false, {capacity11249, multi, lastChance}, "restartWithoutMulti", true},
      {"just room for another session", false, {capacity11250, multi, lastChance}, "", false},
      {"closing write needs no room", false, {capacity11249, single, lastChance}, "", false},
      {"first writable address",
       false,
       {"wodim: Cannot read first writable address"},
       "can't read first writable address",
       false},
      {"reload prompt", false, {"Re-load disk and hit <CR>"}, "Hardware error. Try again!", false},
      {"slow writer",
       false,
       {"Trying to use high speed medium on low speed writer."},
       "Trying to use high speed medium on low speed writer.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiscInfo disc;
    bool stopped = false;
    CdrecordParser parser(&disc, [&] { stopped = true; });
    // Must come before the lines are fed: the permission is consulted when the "may not fit"
    // warning is parsed, not when the prompt arrives. Set later, it would leave mayNotFit_ true.
    parser.setOverburnAllowed(c.overburn);
    EXPECT_EQ(c.thrown, feed(parser, c.lines));
    EXPECT_EQ(c.stopped, stopped);
  }
}

TEST(CdrecordParserTest, CommandTraceTellsTheMediumState) {
  // Only the first byte after "CDB:" is taken as the operation code, here 0, TEST UNIT READY. The
  // line also clears the sense data stored for that command, which is how a repeated trace forgets
  // an earlier failure.
  const std::string tur = "CDB:  00 00 00 00 00 00";
  const std::string finished = "cmd finished after 0.000s timeout 40s";
  // The key is merely remembered here; it reaches the command's record when the following "Sense
  // Code" line arrives.
  const std::string notReady = "Sense Key: 0x2 Not Ready, Segment 0";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool ready, becoming, absent, absentOrReady;
    std::optional<std::string> failure;
  } cases[] = {
      {"disc ready", {tur, finished}, true, false, false, true, std::nullopt},
      {"no disc, tray closed",
       {tur, "status: 0x2 (CHECK CONDITION)", notReady,
        "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0", finished},
       false,
       false,
       true,
       true,
       "medium not present - tray closed"},
      {"no disc, tray open",
       {tur, notReady, "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0", finished},
       false,
       false,
       true,
       false,
       "medium not present - tray open"},
      {"becoming ready",
       {tur, notReady, "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0"},
       false,
       true,
       false,
       false,
       "logical unit is in process of becoming ready"},
      {"a later trace of the command drops its sense text",
       {tur, notReady, "Sense Code: 0x04 Qual 0x01 (becoming ready) Fru 0x0", finished, tur, finished},
       true,
       false,
       false,
       true,
       std::nullopt},
      {"the first failed command explains the failure",
       {"CDB:  2A 00 00 00 00 00 00 00 1F 00", "Sense Key: 0x3 Medium Error, Segment 0",
        "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0", tur, notReady,
        "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0"},
       false,
       false,
       true,
       true,
       "write error"},
      {"sense text is cut to 45 characters",
       {tur, "Sense Code: 0x3A Qual 0x00 (" + std::string(60, 'x') + ") Fru 0x0"},
       false,
       false,
       true,
       false,
       std::string(45, 'x')},
      {"ready once, then no disc with the tray open",
       {tur, finished, tur, notReady, "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0"},
       true,
       false,
       true,
       true,
       "medium not present - tray open"},
      {"no trace at all", {"Vendor_info    : 'KELVANE '"}, false, false, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No DiscInfo is attached, so a missing manufacturer cannot supply a failure text and each
    // expected text has to come from the sense data.
    CdrecordParser parser;
    EXPECT_EQ("", feed(parser, c.lines));
    // Completions survive a new CDB line, unlike sense data. Hence the drive that was ready once
    // and then lost its disc is both ready and absent, while a "cmd finished" that follows sense
    // data is not counted.
    EXPECT_EQ(c.ready, parser.unitReady());
    EXPECT_EQ(c.becoming, parser.becomingReady());
    EXPECT_EQ(c.absent, parser.mediumAbsent());
    EXPECT_EQ(c.absentOrReady, parser.mediumAbsentOrReady());
    // The first failed code sticks: in the write error row it stays 0x2A although TEST UNIT READY
    // fails afterwards. In the row with a repeated trace it stays 0, but the text was cleared, so
    // nothing is reported.
    EXPECT_EQ(c.failure, parser.failureText());
  }
}

TEST(CdrecordParserTest, FailureTextFallsBackToFixedTexts) {
  CdrecordParser noDisc;
  feed(noDisc, {"WARNING: Data may not fit on current disk."});
  EXPECT_EQ("may not fit", noDisc.failureText().value_or("<none>"));

  DiscInfo disc;
  CdrecordParser dvd(&disc);
  // A fresh DiscInfo must not look like a disc without a manufacturer; only an index of exactly
  // -1, as in the next line, does.
  EXPECT_EQ(std::nullopt, dvd.failureText());
  feed(dvd, {"  Manuf. index: -1"});
  EXPECT_EQ("perhaps a DVD+RW", dvd.failureText().value_or("<none>"));
  // ASSERT rather than EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(dvd.failure());
  EXPECT_TRUE(dvd.failure()->perhapsDVDplusRW);
  EXPECT_FALSE(noDisc.failure()->perhapsDVDplusRW) << "only the missing manufacturer says DVD";
}

// The restart of a multisession write is decided by the exception's type;
// the client still sees the same text when nobody restarts.
TEST(CdrecordParserTest, NoRoomForAnotherSessionIsItsOwnOutcome) {
  DiscInfo disc;
  CdrecordParser parser(&disc);
  // Needed before the prompt: the restart is considered only when singleSession is false, and this
  // line clears it.
  parser.parseLine("Starting to write CD/DVD at speed  16.0 in real TAO mode for multi session.");
  parser.parseLine("Blocks total: 359847 Blocks current: 300000 Blocks remaining: 11249");
  try {
    parser.parseLine("Last chance to quit, starting real write in    9 seconds.");
    ADD_FAILURE() << "nothing thrown";
  } catch (const RestartWithoutMulti& e) {
    EXPECT_EQ(e.message(), "restartWithoutMulti");
  }
  // Shares the disc from above, which is still multisession with 11249 blocks left. Both reasons
  // to stop therefore hold, and the overfull image has to win because it is checked first.
  CdrecordParser full(&disc);
  full.parseLine("WARNING: Data may not fit on current disk.");
  EXPECT_THROW(full.parseLine("Last chance to quit, starting real write in    9 seconds."), Exception);
  // EXPECT_THROW also accepts derived types, so the prompt is parsed again to tell the two apart;
  // the flag persists and it throws once more. The derived handler has to stand before the one for
  // Exception, or it would never be reached.
  try {
    full.parseLine("Last chance to quit, starting real write in    9 seconds.");
  } catch (const RestartWithoutMulti&) {
    ADD_FAILURE() << "a disc that is full is no restart";
  } catch (const Exception&) {
  }
}

TEST(CdrecordParserTest, ProgressAcrossTracks) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string hint;
    int percent;
    int fifo;
  } cases[] = {
      {"first megabytes of a data track",
       {"Track 01: data   300 MB        ",
        "Track 01:   12 of  300 MB written (fifo 100%) [buf  99%]  16.2x."},
       "Track 01: 12 of 300",
       4,
       100},
      {"second audio track, last line of the first printed twice",
       {"Track 01: audio   40 MB (04:00.00) no preemp pad",
        "Track 02: audio   50 MB (05:00.00) no preemp pad",
        "Track 01:   40 of   40 MB written (fifo  98%) [buf 100%]   4.0x.",
        "Track 01:   40 of   40 MB written (fifo  98%) [buf 100%]   4.0x.",
        "Track 02:   10 of   50 MB written (fifo  87%) [buf  97%]   4.0x."},
       "Track 01: 50 of 90",
       55,
       87},
      {"no fifo value and nothing announced",
       {"Track 01:    5 of   10 MB written."},
       "Track 01: 5 of 0",
       100,
       100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CdrecordParser parser;
    EXPECT_EQ("", feed(parser, c.lines));
    EXPECT_EQ(CdrecordParser::kProgressLine, parser.lineKind());
    // In the two-track row the repeated last line counts once, since track 1 is already the last
    // finished one: 40 + 10 = 50 of the announced 40 + 50 = 90.
    EXPECT_EQ(c.hint, protocolText(cdrecordProgress(parser)));  // always reported as "Track 01"
    // Integer division rounds down: 12 * 100 / 300 = 4 and 50 * 100 / 90 = 55. With nothing
    // announced the total is 0 and 100 is returned instead of dividing.
    EXPECT_EQ(c.percent, cdrecordProgressPercent(parser));
    // A line without a fifo value converts just three numbers, and the fill then counts as 100.
    EXPECT_EQ(c.fifo, parser.fifo());
  }
}

TEST(CdrecordParserTest, FixationStartsOnlyWithItsLine) {
  CdrecordParser parser;
  struct Case {
    std::string line;
    bool fixating;
  } cases[] = {
      {"Fixating...", true},
      {"Fixating time:   22.345s", false},
      {"Writing  time:  123.456s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The line has to be parsed first, because cdrecordIsFixating also asks for the kind of the
    // line parsed last. One parser serves all rows since that kind does not carry over.
    parser.parseLine(c.line);
    EXPECT_EQ(c.fixating, cdrecordIsFixating(parser, c.line));
  }
}

TEST(CdrecordParserTest, BlankingProgressEstimate) {
  struct Case {
    const char* mode;
    int speed;
    int blocksTotal;
    double elapsed;
    int expectedSeconds;
    double percent;
  } cases[] = {
      {"fast", 4, 0, 41, 82, 50.0},
      {"fast", 0, 0, 0, 298, 0.0},  // speed 0 counts as 1
      {"all", 4, 359847, 600, 1449, 600 * 100.0 / 1449},
      {"all", 4, 0, 60, 5760, 60 * 100.0 / 5760},
      {"session", 2, 0, 100000, 5760, 99.0},  // never 100 before the tool ends
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " speed " + std::to_string(c.speed));
    // Each step truncates. "fast" at speed 4: 240 / 4 + 9 = 69, and 69 * 12 / 10 = 82. "all" with
    // 359847 blocks: 4797 seconds at single speed, / 4 = 1199, + 9 = 1208, with the margin 1449.
    // Without a block count 4800 becomes 5760.
    EXPECT_EQ(c.expectedSeconds, cdrecordBlankExpectedSeconds(c.mode, c.speed, c.blocksTotal));
    EXPECT_DOUBLE_EQ(c.percent, cdrecordBlankPercent(c.mode, c.speed, c.blocksTotal, c.elapsed));
  }
}

}  // namespace
}  // namespace kelvane
