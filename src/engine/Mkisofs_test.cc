/*
 * Checks the image tool's argument list, the reading of its output lines and the wording of its
 * refusals. Part of the tests compare pure results with tables of expected values. Others start
 * the installed mkisofs on a small data track and need isoinfo as well, so that the argument list
 * is also proved against a real tool. The fixture builds that track anew for each of its tests,
 * with boot images sized to reach the different branches of the boot emulation choice.
 */
#include "engine/Mkisofs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/TimeText.h"
#include "base/Version.h"
#include "process/Process.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

using Args = std::vector<std::string>;

// Grows an empty file with truncate, so the content reads as zeros. A failed ASSERT leaves only
// this helper; the calling constructor goes on.
void makeFileOfSize(const std::string& path, off_t size) {
  testing::writeFile(path, "");
  ASSERT_EQ(0, truncate(path.c_str(), size));
}

/// A hard disk boot image the tool accepts: one partition in the MBR.
void makeHardDiskImage(const std::string& path) {
  // 20 MB lies above the 10485760 bytes from which args() picks "-hard-disk-boot".
  makeFileOfSize(path, 20 * 1024 * 1024);
  // Opening with in and out together keeps the existing length; out alone would cut the file to
  // nothing and lose the size just set.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  const unsigned char entry[16] = {0x80, 1, 1, 0, 0x83, 0xfe, 0xff, 0xff, 63, 0, 0, 0, 0x40, 0x9c, 0, 0};
  // An MBR's partition table starts at byte 446; the three entries after this one stay zero.
  f.seekp(446);
  f.write(reinterpret_cast<const char*>(entry), sizeof entry);
  // The last two bytes of the 512-byte sector hold the signature that marks it as an MBR.
  f.seekp(510);
  f.write("\x55\xaa", 2);
}

// Gives each test its own temporary tree. dir is declared first because the constructor derives
// the other paths from it.
class MkisofsTest : public ::testing::Test {
 protected:
  MkisofsTest() {
    track = dir.file("track");
    mkdir(track.c_str(), 0700);
    mkdir((track + "/sub").c_str(), 0700);
    testing::writeFile(track + "/sub/readme.txt", "hello\n");
    // Exactly one of the floppy sizes, for which no emulation option is passed; the 2048-byte file
    // below matches none and gets "-no-emul-boot".
    makeFileOfSize(track + "/floppy.img", 1474560);
    makeFileOfSize(track + "/small.img", 2048);
    makeHardDiskImage(track + "/disk.img");
    defaults = dir.file("defaults");
    mkdir(defaults.c_str(), 0700);
    testing::writeFile(defaults + "/LICENSE.txt", "free\n");
    // May stay empty: args() only checks with stat that the raw device's path exists, and the tool
    // never opens this one.
    testing::writeFile(dir.file("previous.iso"), "");
  }

  testing::TempDir dir;
  std::string track;
  std::string defaults;
};

TEST_F(MkisofsTest, ArgumentsInTheToolsOrder) {
  const time_t start = 1766268000;
  // The "%s" in the organisation must come out unchanged, which shows that the text is never used
  // as a format.
  const std::string preparer = Mkisofs::preparer("ACME 100%s", "bob", start);
  EXPECT_EQ("Org: ACME 100%s, User: bob, " + dateTimeText(start) + ", Kelvane " + kVersion, preparer);
  // The image tool refuses a preparer beyond 128 characters, and with it
  // the whole burn: long names give way, the user's first.
  const std::string tail = ", " + dateTimeText(start) + ", Kelvane " + kVersion;
  // The newline sits behind 200 characters and is cut off with the surplus, so no "_" shows up in
  // the result.
  const std::string longUser = Mkisofs::preparer("ACME", std::string(200, 'u') + "\n", start);
  EXPECT_EQ(Mkisofs::kMaxPreparer, longUser.size());
  // 17 is the length of "Org: ACME, User: "; the user name gets whatever the tail then leaves of
  // 128.
  EXPECT_EQ("Org: ACME, User: " + std::string(128 - 17 - tail.size(), 'u') + tail, longUser);
  EXPECT_EQ("Org: ACME, User: a_b" + tail, Mkisofs::preparer("ACME", "a\nb", start));
  const std::string longOrg = Mkisofs::preparer(std::string(200, 'o'), "bob", start);
  // 13 counts "Org: " and ", User: " alone. The organisation takes all the remaining room, so
  // nothing is left for "bob".
  EXPECT_EQ("Org: " + std::string(128 - 13 - tail.size(), 'o') + ", User: " + tail, longOrg);

  MkisofsSettings onTheFly;
  onTheFly.organization = "ACME 100%s";
  // A directory that doesn't exist must be left out of the arguments without an error.
  onTheFly.defaultFilesDir = dir.file("missing");
  MkisofsSettings spool = onTheFly;
  spool.imageOnTheFly = false;
  // Mixed blanks and a tab check that the extra words are split into two clean arguments.
  spool.mkisofsArgs = " -allow-lowercase\t-quiet ";
  // The expected list holds the path without these slashes.
  spool.defaultFilesDir = defaults + "//";

  MkisofsOptions blankDisc;
  blankDisc.dataTrack = track;
  blankDisc.userName = "bob";
  blankDisc.burnStart = start;
  blankDisc.imageFile = dir.file("cdimage0.iso");
  blankDisc.writerDevice = "0,1,0";
  blankDisc.sessionStart = 0;
  // A next writable address of 0 means a blank disc: neither "-C" nor "-M" may appear.
  blankDisc.nextWritableAddress = 0;
  MkisofsOptions everything = blankDisc;
  everything.bootImage = "floppy.img";
  everything.hfs = everything.joliet = everything.rockRidge = true;
  everything.volumeID = "MY DISC";
  // An address above 0 on a CD-R makes this a later session. That adds "-C 0,11702" and the
  // import, and drops "-hfs" although hfs is set.
  everything.nextWritableAddress = 11702;
  MkisofsOptions measure = blankDisc;
  measure.printSize = true;
  measure.bootImage = "small.img";
  MkisofsOptions hardDisk = blankDisc;
  hardDisk.bootImage = "disk.img";
  MkisofsOptions missingBoot = blankDisc;
  missingBoot.bootImage = "nothing.img";
  MkisofsOptions hidden = everything;
  hidden.bootImage.clear();
  // Hiding the old contents keeps "-C", since the new session must still be placed, but drops
  // "-M".
  hidden.hideContents = true;
  MkisofsOptions dvd = everything;
  dvd.bootImage.clear();
  // Without CD-R the same address is ignored: "-hfs" returns, and with it "-input-charset" goes
  // away.
  dvd.isCDR = false;
  MkisofsOptions rawDevice = hidden;
  rawDevice.hideContents = false;
  // An existing raw device wins over the "0,1,0" of writerDevice.
  rawDevice.writerRawDevice = dir.file("previous.iso");

  // Settings and options are held by reference, so the objects above must outlive the table.
  struct Case {
    const char* name;
    const MkisofsSettings& settings;
    const MkisofsOptions& options;
    Args args;
  } cases[] = {
      {"blank CD-R on the fly",
       onTheFly,
       blankDisc,
       {"-input-charset", "utf-8", "-follow-links", "-full-iso9660-filenames", "-verbose", "-gui", "-p",
        preparer, "."}},
      {"measuring, small boot image",
       onTheFly,
       measure,
       {"-print-size", "-eltorito-boot", "small.img", "-no-emul-boot", "-input-charset", "utf-8",
        "-follow-links", "-full-iso9660-filenames", "-verbose", "-gui", "-p", preparer, "."}},
      {"every option, floppy boot, second session",
       spool,
       everything,
       {"-allow-lowercase",
        "-quiet",
        "-eltorito-boot",
        "floppy.img",
        "-joliet",
        "-joliet-long",
        "-input-charset",
        "utf-8",
        "-follow-links",
        "-full-iso9660-filenames",
        "-rational-rock",
        "-verbose",
        "-gui",
        "-o",
        dir.file("cdimage0.iso"),
        "-volid",
        "MY DISC",
        "-p",
        preparer,
        "-C",
        "0,11702",
        "-M",
        "0,1,0",
        defaults,
        "."}},
      {"hard disk boot",
       onTheFly,
       hardDisk,
       {"-eltorito-boot", "disk.img", "-hard-disk-boot", "-input-charset", "utf-8", "-follow-links",
        "-full-iso9660-filenames", "-verbose", "-gui", "-p", preparer, "."}},
      {"boot image that cannot be examined",
       onTheFly,
       missingBoot,
       {"-eltorito-boot", "nothing.img", "-no-emul-boot", "-input-charset", "utf-8", "-follow-links",
        "-full-iso9660-filenames", "-verbose", "-gui", "-p", preparer, "."}},
      {"hidden contents: no import, no HFS behind a session",
       onTheFly,
       hidden,
       {"-joliet", "-joliet-long", "-input-charset", "utf-8", "-follow-links", "-full-iso9660-filenames",
        "-rational-rock", "-verbose", "-gui", "-volid", "MY DISC", "-p", preparer, "-C", "0,11702", "."}},
      {"no multisession on DVD",
       onTheFly,
       dvd,
       {"-hfs", "-joliet", "-joliet-long", "-follow-links", "-full-iso9660-filenames", "-rational-rock",
        "-verbose", "-gui", "-volid", "MY DISC", "-p", preparer, "."}},
      {"import from the raw device",
       onTheFly,
       rawDevice,
       {"-joliet", "-joliet-long", "-input-charset", "utf-8", "-follow-links", "-full-iso9660-filenames",
        "-rational-rock", "-verbose", "-gui", "-volid", "MY DISC", "-p", preparer, "-C", "0,11702", "-M",
        dir.file("previous.iso"), "."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.args, Mkisofs::args(c.settings, c.options));
  }
}

// Runs the real tool with the generated arguments, once per boot emulation and once for a second
// session, then reads the volume descriptor back from the written image.
TEST_F(MkisofsTest, TheInstalledToolAcceptsEveryOption) {
  // A first session to import, written by the tool itself.
  std::string first = dir.file("first.iso");
  {
    Process p("mkisofs");
    p.addArgs({"-quiet", "-o", first, "."});
    p.start(track);
    // Reads until the output ends before asking for the exit result.
    while (p.readLine(60)) {
    }
    ASSERT_EQ(0, p.getResult());
  }
  MkisofsSettings settings;
  settings.imageOnTheFly = false;
  settings.defaultFilesDir = defaults;
  settings.organization = "ACME 100%s";
  MkisofsOptions options;
  options.dataTrack = track;
  options.imageFile = dir.file("out.iso");
  options.hfs = options.joliet = options.rockRidge = true;
  options.volumeID = "MY DISC";
  options.userName = "bob";
  struct Case {
    const char* boot;
    // Only the last row has an address above 0, so it alone imports first.iso and has no "-hfs";
    // the three others make fresh images with each kind of boot file.
    int nextWritableAddress;
  } cases[] = {{"floppy.img", 0}, {"small.img", 0}, {"disk.img", 0}, {"", 11702}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.boot);
    options.bootImage = c.boot;
    options.sessionStart = 0;
    options.nextWritableAddress = c.nextWritableAddress;
    options.writerRawDevice = first;
    Process p("mkisofs");
    p.addArgs(Mkisofs::args(settings, options));
    p.start(track);
    std::string output;
    std::optional<int> imageKBytes;
    // The bound keeps a tool that never stops printing from hanging the test.
    for (int i = 0; i < 1000; ++i) {
      auto line = p.readLine(60);
      if (!line) break;
      output += *line + "\n";
      // Only an "extents written" line sets this value, so having one shows that parseLine
      // understands the installed tool's wording.
      if (auto kb = Mkisofs::parseLine(*line).imageKBytes) imageKBytes = kb;
    }
    ASSERT_EQ(0, p.getResult()) << output;
    EXPECT_TRUE(imageKBytes.has_value()) << output;

    Process info("isoinfo");
    info.addArgs({"-d", "-i", options.imageFile});
    std::string described;
    info.start();
    while (auto line = info.readLine(60)) described += *line + "\n";
    EXPECT_NE(std::string::npos, described.find("Volume id: MY DISC")) << described;
    // Looks for the literal "%s" again, now after its way through the process call and into the
    // image.
    EXPECT_NE(std::string::npos, described.find("Org: ACME 100%s, User: bob")) << described;
  }
}

// With separate streams, readLine delivers the error stream's messages while standard output
// carries the bare size. Both must name the same number of extents.
TEST_F(MkisofsTest, MeasuringOnTheFlyReportsTheSizeOnBothStreams) {
  MkisofsSettings settings;  // image on the fly
  MkisofsOptions options;
  options.printSize = true;
  options.dataTrack = track;
  options.rockRidge = true;
  Process p("mkisofs");
  p.addArgs(Mkisofs::args(settings, options));
  p.start(track, Mkisofs::separateErrors(settings.imageOnTheFly, false));
  std::optional<int> extents;
  for (int i = 0; i < 1000; ++i) {
    auto line = p.readLine(60);
    if (!line) break;
    if (auto e = Mkisofs::parseLine(*line).totalExtents) extents = e;
  }
  char size[64];
  // One read is enough: the size is a single short line that waits in the pipe while the messages
  // are read.
  ssize_t n = read(p.stdoutFd(), size, sizeof size - 1);
  ASSERT_EQ(0, p.getResult());
  ASSERT_TRUE(extents.has_value());
  // Must hold before the string is built, because a read result of -1 would turn into a huge
  // length.
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::to_string(*extents) + "\n", std::string(size, n));
}

// One extent is 2048 bytes, so counts double to kilobytes: 1234 extents give 2468. "512 blocks"
// yields only the KByte hint, as the words "extents written" are missing, and a bare "1643" yields
// nothing, because neither a space nor a dot follows the digits. In the last row 999999999 passes
// the size limit, but the full number reads as infinity and is dropped.
TEST(MkisofsLineTest, ProgressAndSizeLines) {
  struct Case {
    std::string line;
    std::optional<int> totalExtents;
    std::optional<int> imageKBytes;
    std::optional<long> kbytes;
    std::optional<double> percent;
  } cases[] = {
      {"Total extents scheduled to be written = 1643", 1643, {}, {}, {}},
      {"1234 extents written (2 MB)", {}, 2468, 2468, {}},
      {" 45.67% done, estimate finish Sun Dec 20 22:35:14 2026", {}, {}, {}, 45.67},
      {"  512 blocks", {}, {}, 1024, {}},
      {"Scanning ./sub", {}, {}, {}, {}},
      {"1643", {}, {}, {}, {}},
      {"Done with: The File(s)                             Block(s)    1467", {}, {}, {}, {}},
      {"999999999.9e999% done", {}, {}, {}, {}},  // no infinite progress
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Mkisofs::Line got = Mkisofs::parseLine(c.line);
    // Comparing the optionals whole also checks that a fact the line doesn't tell stays unset.
    EXPECT_EQ(c.totalExtents, got.totalExtents);
    EXPECT_EQ(c.imageKBytes, got.imageKBytes);
    EXPECT_EQ(c.kbytes, got.kbytes);
    EXPECT_EQ(c.percent, got.percent);
  }
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// Lines are searched from the newest back, first for a name clash and only then for a general
// message. So the first row finds its clash although another line follows it. In the third row the
// names contain " and " themselves; the split falls at the last " and ./", giving "x and y" and "x
// and z". Warnings, and lines without a program name before ": ", give no reason.
TEST(MkisofsRefusalTest, TheToolsReasonWithTheFilesItNames) {
  struct Case {
    std::vector<std::string> lines;
    std::string reason;
  } cases[] = {
      {{"Using LONG000.TXT;1 for  /long b.txt (long a.txt)",
        "genisoimage: Error: ./dir/long a.txt and ./dir/long b.txt have the same Joliet name",
        "Joliet tree sort failed. The -joliet-long switch may help you."},
       "two names are the same on the disc: dir/long a.txt and dir/long b.txt"},
      {{"genisoimage: Error: './readme.txt' and '/srv/default files/readme.txt' have the same Rock Ridge "
        "name 'readme.txt'.",
        "Unable to sort directory "},
       "two names are the same on the disc: readme.txt and /srv/default files/readme.txt"},
      {{"mkisofs: Error: ./x and y and ./x and z have the same Rock Ridge name"},
       "two names are the same on the disc: x and y and x and z"},
      {{"Warning: -follow-links does not always work correctly; be careful.",
        "genisoimage: No such file or directory. Invalid node - './gone'."},
       "No such file or directory. Invalid node - './gone'."},
      {{"genisoimage: Warning: something harmless", "Total extents scheduled to be written = 181"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reason, Mkisofs::refusal(c.lines));
  // An empty reason must not leave a dangling ": " behind the message.
  EXPECT_EQ("can't make CD-image", imageFailure(""));
  EXPECT_EQ("can't make CD-image: two names", imageFailure("two names"));
}

}  // namespace
}  // namespace kelvane
