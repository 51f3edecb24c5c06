/*
 * Pins down the argument lists that the static Cdrecord builders produce and how a running
 * Cdrecord reacts to its tool's output. The first two tests start no process: they fill settings
 * and options, call a builder and compare whole vectors, so a missing, extra or reordered word
 * fails. The last test runs a shell script in place of the tool and follows its lines through
 * readLine into the shared DiscInfo, the exception, the exit result and the failure text.
 */
#include "engine/Cdrecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Exception.h"

namespace kelvane {
namespace {

using Args = std::vector<std::string>;

TEST(CdrecordTest, WriteArgumentsInOrder) {
  CdrecordSettings plain;
  plain.gracetime = std::nullopt;
  CdrecordSettings full;
  // The stray blanks and the tab check that the setting is split at runs of whitespace: exactly
  // two words, -eject and -tao, may come out, with no empty ones.
  full.cdrecordArgs = " -eject\t -tao ";
  full.overburnSupportArgs = "-overburn -ignsize";
  full.burnProof = true;
  full.gracetime = 2;
  CdrecordSettings fromSpool = plain;
  fromSpool.imageOnTheFly = false;
  CdrecordSettings laserOff = plain;
  // Expected to add -dummy even though the options used with it leave simulate unset.
  laserOff.laser = false;

  CdrecordWriteOptions onTheFly;
  onTheFly.device = "0,1,0";
  onTheFly.dataSession = true;
  // Below 512 sectors the data is padded up to that size: 300 gives tsize=300s and padsize=212s,
  // as 300 + 212 = 512.
  onTheFly.imageExtents = 300;
  CdrecordWriteOptions everything = onTheFly;
  everything.overburn = true;
  everything.simulate = true;
  everything.closeCD = true;
  everything.speed = 16;
  // Exactly 512 sectors, the boundary at which no padsize word is expected.
  everything.imageExtents = 512;
  CdrecordWriteOptions image = onTheFly;
  image.closeCD = true;
  // Used with both spool and on-the-fly settings: with imageOnTheFly false the path ends the list
  // and the tsize, -waiti and padsize words go; with laserOff the path is ignored and "-" stands
  // for standard input.
  image.imageFile = "/var/spool/Kelvane/cdimage0.iso";
  CdrecordWriteOptions audio;
  audio.device = "0,1,0";
  audio.dao = true;
  audio.tracks = {"/s/01.wav", "/s/02.wav"};
  // Keeps dao set from audio, yet the .iso tracks expect -data with neither -pad nor -dao.
  CdrecordWriteOptions isoTracks = audio;
  isoTracks.tracks = {"/s/a.iso", "/s/b.iso"};

  struct Case {
    const char* name;
    // References to the locals above, which must outlive the table.
    const CdrecordSettings& settings;
    const CdrecordWriteOptions& options;
    Args args;
  } cases[] = {
      {"data on the fly, small image padded",
       plain,
       onTheFly,
       {"dev=0,1,0", "-multi", "speed=4", "-v", "tsize=300s", "-waiti", "padsize=212s", "-data", "-"}},
      {"every option",
       full,
       everything,
       {"dev=0,1,0", "-eject", "-tao", "-overburn", "-ignsize", "driveropts=burnproof", "-dummy",
        "gracetime=2", "speed=16", "-v", "tsize=512s", "-waiti", "-data", "-"}},
      {"overburn words only when asked",
       full,
       onTheFly,
       {"dev=0,1,0", "-eject", "-tao", "driveropts=burnproof", "gracetime=2", "-multi", "speed=4", "-v",
        "tsize=300s", "-waiti", "padsize=212s", "-data", "-"}},
      {"data from the spool image",
       fromSpool,
       image,
       {"dev=0,1,0", "speed=4", "-v", "-data", "/var/spool/Kelvane/cdimage0.iso"}},
      {"laser off in the configuration",
       laserOff,
       image,
       {"dev=0,1,0", "-dummy", "speed=4", "-v", "tsize=300s", "-waiti", "padsize=212s", "-data", "-"}},
      {"audio tracks disc-at-once",
       plain,
       audio,
       {"dev=0,1,0", "-multi", "speed=4", "-v", "-pad", "-dao", "/s/01.wav", "/s/02.wav"}},
      {"image tracks",
       plain,
       isoTracks,
       {"dev=0,1,0", "-multi", "speed=4", "-v", "-data", "/s/a.iso", "/s/b.iso"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.args, Cdrecord::writeArgs(c.settings, c.options));
  }
}

TEST(CdrecordTest, OtherUsesArguments) {
  CdrecordSettings settings;
  // Expected in the copy arguments but not in the blank ones, which leave out the configured extra
  // words.
  settings.cdrecordArgs = "-eject";
  settings.overburnSupportArgs = "-overburn";
  settings.gracetime = 2;
  CdrecordWriteOptions copy;
  copy.device = "0,0,0";
  copy.overburn = true;  // never used for a copy
  copy.speed = 8;
  // Left at its defaults, so no gracetime word is expected, whereas settings yields gracetime=2.
  CdrecordSettings noGrace;
  struct Case {
    const char* name;
    // Computed while the table is built, so the loop only compares.
    Args actual;
    Args expected;
  } cases[] = {
      {"copy",
       Cdrecord::copyArgs(settings, copy, "/dev/sr1"),
       {"dev=0,0,0", "-eject", "gracetime=2", "-multi", "speed=8", "-v", "-isosize", "/dev/sr1"}},
      {"blank",
       Cdrecord::blankArgs(settings, "0,0,0", "fast", 4),
       {"dev=0,0,0", "blank=fast", "gracetime=2", "speed=4", "-v"}},
      {"blank without gracetime",
       Cdrecord::blankArgs(noGrace, "0,0,0", "help", 4),
       {"dev=0,0,0", "blank=help", "speed=4", "-v"}},
      {"eject", Cdrecord::ejectArgs("1,0,0"), {"dev=1,0,0", "-eject"}},
      {"load", Cdrecord::loadArgs("1,0,0"), {"dev=1,0,0", "-load"}},
      {"toc", Cdrecord::tocArgs("1,0,0"), {"dev=1,0,0", "-toc"}},
      {"atip", Cdrecord::atipArgs("1,0,0"), {"dev=1,0,0", "-atip"}},
      {"msinfo", Cdrecord::msinfoArgs("1,0,0"), {"dev=1,0,0", "-msinfo"}},
      {"inquiry", Cdrecord::inqArgs("1,0,0", false), {"dev=1,0,0", "-inq"}},
      {"inquiry with trace", Cdrecord::inqArgs("1,0,0", true), {"dev=1,0,0", "-inq", "-V"}},
      {"scanbus", Cdrecord::scanbusArgs(), {"-scanbus"}},
      {"version", Cdrecord::versionArgs(), {"-version"}},
      {"help", Cdrecord::helpArgs(), {"-help"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, c.actual);
  }
}

TEST(CdrecordTest, ParsesLinesAsTheyAreReadAndStopsAnOversizedWrite) {
  DiscInfo disc;
  // Keeps a pointer to disc, which is declared first and so is destroyed last.
  Cdrecord cdrecord("sh", &disc);
  cdrecord.addArg("-c");
  // The final exec turns the shell itself into a 30-second sleep, so the process is still alive
  // when the warning is handled and a signal reaches it directly, with no child left behind.
  cdrecord.addArg(
      "echo 'Blocks total: 359847 Blocks current: 359847 Blocks remaining: 359847';"
      "echo 'WARNING: Data may not fit on current disk.';"
      "printf 'Last chance to quit, starting real write in    9 seconds.\\r';"
      "exec sleep 30");
  cdrecord.start();
  std::string thrown;
  try {
    // At most ten reads, so the loop ends even if nothing is thrown; thrown then stays empty and
    // the first check below fails.
    for (int i = 0; i < 10 && cdrecord.readLine(10); ++i) {
    }
  } catch (const Exception& e) {
    thrown = e.message();
  }
  EXPECT_EQ("may not fit", thrown);
  EXPECT_EQ(359847, disc.blocksTotal);
  // 1000 plus the signal number, 15 for SIGTERM; a script that ended by itself would not give this
  // value.
  EXPECT_EQ(1015, cdrecord.result());  // stopped with SIGTERM and reaped
  EXPECT_EQ("may not fit", cdrecord.failureText().value_or("<none>"));
}

}  // namespace
}  // namespace kelvane
