/*
 * Runs the simulated CD writing tool as a child process and checks three things: the lines it
 * prints, its exit status, and the disc it leaves behind. The tests set up a drive through the
 * control tool, run the writing tool against it, and read the result back through a table of
 * contents, a listing or an export. Drive and disc state outlives a single run, so steps within a
 * test build on each other and their order matters. Output is mostly matched with the sscanf
 * patterns and substrings a caller's parser would use, so a change of wording or spacing in the
 * tool can fail a test.
 */
#include "vdrive/CdrecordDummy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/Format.h"
#include "vdrive/VdriveTest.h"

namespace kelvane::vdrive {
namespace {

using namespace kelvane::vdrive::testing;

// What the server's line parser concludes from the TEST UNIT READY trace:
// "ready", "CODE/QUAL (text)" for sense data, or "none" without a trace.
std::string unitState(const ToolResult& r) {
  // The operation code of the last "CDB:" line, where 0 is TEST UNIT READY. It starts at -1, so
  // nothing before the first CDB counts, and the result lines of other commands are passed over.
  int current = -1;
  bool sense = false, completed = false;
  std::string state = "none";
  for (const std::string& l : r.lines()) {
    unsigned code, qual;
    if (sscanf(l.c_str(), "CDB: %x", &code) == 1) {
      current = static_cast<int>(code);
      // Each new TEST UNIT READY starts without sense data, so a retry is judged by itself. If the
      // first attempt gives 04/01 and the second finishes without sense, the result is "ready".
      if (current == 0) sense = false;
    } else if (current == 0 && l.compare(0, 12, "cmd finished") == 0) {
      // This relies on the sense line coming before "cmd finished" in the trace. In the other
      // order a failed command would already have been taken as completed.
      if (!sense) completed = true;
    } else if (current == 0 && sscanf(l.c_str(), "Sense Code: %x Qual %x", &code, &qual) == 2) {
      sense = true;
      size_t open = l.find('('), close = l.find(')', open);
      // "Sense Code: 0x3A Qual 0x02 (medium not present - tray open)" becomes "3A/02 (medium not
      // present - tray open)". %x accepts the 0x prefix, and the text keeps its parentheses. The
      // line must contain an opening one, or substr throws.
      state = strprintf("%02X/%02X ", code, qual) + l.substr(open, close - open + 1);
    }
  }
  // One clean completion outweighs sense data from any other attempt in the same trace.
  return completed ? "ready" : state;
}

// Helpers for preparing images, running the tool and taking the written disc apart again. Those
// that return a value check with EXPECT, because ASSERT can only be used in functions returning
// void.
class CdrecordDummyTest : public VdriveTest {
 protected:
  // The second argument is the path of a file fed to standard input, not the data itself; it
  // matters for a track given as "-".
  ToolResult cdrecord(const std::vector<std::string>& args, const std::string& in = "") {
    return tools_.cdrecord(args, in);
  }
  // An ISO image of a small tree made with the real mkisofs; returns its path.
  std::string makeImage(const std::string& name, const std::string& content,
                        const std::vector<std::string>& extra = {}) {
    // One name serves for the directory, the text file in it and the image: "one" gives
    // one/one.txt and one.iso. A test that needs two images at once must use two names, or the
    // second overwrites the first.
    std::string tree = work_.file(name);
    std::filesystem::create_directories(tree);
    writeFile(tree + "/" + name + ".txt", content);
    std::string image = work_.file(name + ".iso");
    std::vector<std::string> args = {"-quiet", "-R", "-o", image};
    // Extra options go in before the tree, which stays the last argument. The second session
    // passes -C and -M this way.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(tree);
    ToolResult r = tools_.run("mkisofs", args);
    EXPECT_EQ(r.status, 0) << r.output;
    return image;
  }
  std::string exportDir(const std::string& drive) {
    // The counter gives each export its own directory, so a test that exports two drives never
    // compares files left by the first export.
    std::string dir = work_.file("export-" + std::to_string(exports_++));
    ToolResult r = tools_.control({"export", drive, dir});
    EXPECT_EQ(r.status, 0) << r.output;
    return dir;
  }
  static long sectors(const std::string& path) {
    struct stat st;
    // Rounds up to whole 2048-byte sectors: 2048 bytes give 1 and 2049 give (2049 + 2047) / 2048 =
    // 2. A file that cannot be examined gives -1.
    return stat(path.c_str(), &st) == 0 ? static_cast<long>((st.st_size + 2047) / 2048) : -1;
  }
  int exports_ = 0;
};

TEST_F(CdrecordDummyTest, ProbesGiveTheLinesTheConfigurationCheckReads) {
  ToolResult version = cdrecord({"-version"});
  EXPECT_EQ(version.status, 0);
  char w1[64], w2[64];
  // The width 63 leaves room for the terminating zero in the 64-byte buffers.
  ASSERT_EQ(sscanf(version.lines().at(0).c_str(), "%63s %63s", w1, w2), 2);
  EXPECT_NE(std::string(w1).find("Dummy"), std::string::npos);

  ToolResult help = cdrecord({"-help"});
  EXPECT_TRUE(help.has("gracetime=#")) << help.output;

  // The scan: three CD-ROM lines whose model (16 characters after the third
  // quote) makes two writers and one reader.
  ToolResult scan = cdrecord({"-scanbus"});
  EXPECT_EQ(scan.status, 0);
  std::vector<std::string> found;
  for (const std::string& l : scan.lines()) {
    if (l.find("CD-ROM") == std::string::npos) continue;
    int b, t, u;
    ASSERT_EQ(sscanf(l.c_str(), " %d,%d,%d", &b, &t, &u), 3) << l;
    size_t q = l.find('\'');
    // Each search starts one past the quote before it. The first two quotes enclose the vendor and
    // the third opens the model, whose fixed 16 characters include the trailing spaces in the
    // expected strings below.
    q = l.find('\'', q + 1);
    q = l.find('\'', q + 1);
    std::string model = l.substr(q + 1, 16);
    // Today's model names say nothing of writing: the drive's capability
    // listing does.
    std::string address = strprintf("%d,%d,%d", b, t, u);
    ToolResult caps = cdrecord({"dev=" + address, "-prcap"});
    EXPECT_EQ(caps.status, 0);
    bool writer = caps.has("  Does write CD-R media");
    // Exactly one of the two lines must be there: a listing with both, or with neither, fails.
    EXPECT_NE(writer, caps.has("  Does not write CD-R media")) << caps.output;
    found.push_back(address + " " + (writer ? "writer " : "reader ") + model);
  }
  // Comparing the whole list also checks the number of drives and their order on the bus.
  EXPECT_EQ(found, (std::vector<std::string>{"0,0,0 writer CDDVDW SH-S223F ", "0,1,0 writer BD-RE BH16NS40  ",
                                             "0,2,0 reader DVD-ROM DH16NS10"}));
  EXPECT_TRUE(cdrecord({"dev=0,0,0", "-prcap"}).has("  Does write DVD-R media"));
  EXPECT_TRUE(cdrecord({"dev=0,2,0", "-prcap"}).has("  Does not write DVD-R media"));

  ToolResult inq = cdrecord({"dev=0,1,0", "-inq"});
  EXPECT_EQ(inq.status, 0);
  EXPECT_TRUE(inq.has("Vendor_info    : 'HL-DT-ST'\n")) << inq.output;
  EXPECT_TRUE(inq.has("Identification : 'BD-RE BH16NS40  '\n")) << inq.output;
  EXPECT_TRUE(inq.has("Revision       : '1.00'\n")) << inq.output;

  ToolResult unknown = cdrecord({"dev=0,7,0", "-inq"});
  EXPECT_NE(unknown.status, 0);
  EXPECT_TRUE(unknown.has("no simulated drive at '0,7,0'")) << unknown.output;
}

TEST_F(CdrecordDummyTest, UnitReadyTraceFollowsTrayMediumAndFaults) {
  struct Case {
    const char* name;
    // Control commands, run in order after the drive has been reset. Removing a disc leaves the
    // tray open, so the "tray closed" case needs a close after it.
    std::vector<std::vector<std::string>> setup;
    std::string expected;
  };
  const Case cases[] = {
      {"blank disc in a closed tray", {}, "ready"},
      {"tray open", {{"open", "0"}}, "3A/02 (medium not present - tray open)"},
      {"no medium, tray closed",
       {{"remove", "0"}, {"close", "0"}},
       "3A/01 (medium not present - tray closed)"},
      {"spinning up",
       {{"fault", "0", "becoming-ready", "30"}},
       "04/01 (logical unit is in process of becoming ready)"},
      {"sense fault",
       {{"fault", "0", "sense", "4", "44", "0", "internal target failure", "--on", "unit"}},
       "44/00 (internal target failure)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with a fresh disc in a closed tray and no pending fault. Without these two
    // lines an open tray or a becoming-ready fault would carry over into the next case.
    control({"insert", "0", "cd-r"});
    control({"clear", "0"});
    for (const auto& step : c.setup) control(step);
    ToolResult r = cdrecord({"dev=0,0,0", "-inq", "-V"});
    // The inquiry succeeds even without a disc or with a faulty drive. The unit's state shows only
    // in the trace, never in the exit status.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(unitState(r), c.expected) << r.output;
  }
  // The sense fault acted once: the next test finds the drive ready.
  EXPECT_EQ(unitState(cdrecord({"dev=0,0,0", "-inq", "-V"})), "ready");
}

TEST_F(CdrecordDummyTest, MultisessionWriteGivesTheParsedLinesAndExportsByteForByte) {
  std::string first = makeImage("one", "first session\n");
  // Standard input has no size of its own, so the track length is passed as tsize, where the
  // suffix "s" counts sectors instead of bytes.
  long extents = sectors(first);
  ToolResult r = cdrecord({"dev=0,0,0", "gracetime=2", "-multi", "speed=4", "-v",
                           strprintf("tsize=%lds", extents), "-waiti", "-data", "-"},
                          first);
  ASSERT_EQ(r.status, 0) << r.output;
  // The lines the writing parser reads, in the forms it matches.
  long total, current, remaining;
  ASSERT_EQ(
      sscanf(r.lineStarting("Blocks total:").c_str(),
             "Blocks total: %ld Blocks current: %ld Blocks remaining: %ld", &total, &current, &remaining),
      3);
  EXPECT_EQ(total, 359847);
  EXPECT_EQ(current, 359847);
  // The session takes its data plus two run-out sectors. An image of 180 sectors would leave
  // 359847 - 180 - 2 = 359665.
  EXPECT_EQ(remaining, 359847 - extents - 2);
  int speed = 0;
  std::string start = r.lineStarting("Starting to write CD/DVD at speed");
  EXPECT_EQ(sscanf(start.c_str(), "Starting to write CD/DVD at speed %d", &speed), 1);
  EXPECT_EQ(speed, 4);
  EXPECT_NE(start.find("multi session"), std::string::npos) << start;
  EXPECT_NE(r.lineStarting("Last chance to quit"), "");
  int track, written, size, fifo;
  ASSERT_EQ(sscanf(r.lineStarting("Track 01: data").c_str(), "Track %d: data %d", &track, &size), 2);
  // The progress line for 0 MB comes before any data is written, and the fifo must already be full
  // by then.
  ASSERT_EQ(sscanf(r.lineStarting("Track 01:    0 of").c_str(), "Track %d: %d of %d MB written (fifo %d",
                   &track, &written, &size, &fifo),
            4);
  EXPECT_EQ(fifo, 100);
  EXPECT_NE(r.lineStarting("Fixating..."), "");

  ToolResult toc = cdrecord({"dev=0,0,0", "-toc"});
  EXPECT_NE(toc.lineStarting("track:"), "") << toc.output;
  ToolResult ms = cdrecord({"dev=0,0,0", "-msinfo"});
  // Track, two run-out sectors, then lead-out, lead-in and pre-gap of a first session.
  long nwa = extents + 2 + 11400;
  EXPECT_EQ(ms.lines().at(0), strprintf("0,%ld", nwa));

  // The second session imports the first through the disc image.
  ToolResult path = tools_.control({"image", "0,0,0"});
  ASSERT_EQ(path.status, 0);
  std::string image = path.lines().at(0);
  std::string second = makeImage("two", "second session\n", {"-C", ms.lines().at(0), "-M", image});
  // Without -multi this write closes the disc, which the refusals at the end of the test depend
  // on.
  r = cdrecord({"dev=0,0,0", "speed=4", "-v", "-data", second});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.lineStarting("Starting to write").find("single session"), std::string::npos);
  // Reads the file system that starts at the second session. Its tree must hold the files of both,
  // which shows that mkisofs could read the first session from the disc image.
  ToolResult listing = tools_.run("isoinfo", {"-i", image, "-T", std::to_string(nwa), "-R", "-f"});
  EXPECT_TRUE(listing.has("/one.txt") && listing.has("/two.txt")) << listing.output;

  std::string out = exportDir("0,0,0");
  EXPECT_EQ(readFile(out + "/session1.iso"), readFile(first));
  EXPECT_EQ(readFile(out + "/session2.iso"), readFile(second));
  // Closed now: no further session.
  ms = cdrecord({"dev=0,0,0", "-msinfo"});
  EXPECT_NE(ms.status, 0);
  EXPECT_TRUE(ms.has("Cannot read first writable address")) << ms.output;
  r = cdrecord({"dev=0,0,0", "-v", "-data", first});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(r.has("Cannot read first writable address")) << r.output;
}

TEST_F(CdrecordDummyTest, AudioTracksKeepTheirPcmAndDummyWritesNothing) {
  std::string wav = work_.file("tone.wav");
  // One second of 16-bit stereo at 44100 Hz is 176400 bytes, exactly 75 audio sectors of 2352.
  // Padding therefore adds nothing, and the exported tracks can be compared with the source byte
  // for byte. Another length would break that comparison.
  ToolResult sox =
      tools_.run("sox", {"-n", "-r", "44100", "-b", "16", "-c", "2", wav, "synth", "1", "sine", "440"});
  ASSERT_EQ(sox.status, 0) << sox.output;

  ToolResult dry = cdrecord({"dev=0,1,0", "-dummy", "speed=4", "-v", "-pad", wav});
  EXPECT_EQ(dry.status, 0) << dry.output;
  EXPECT_NE(dry.lineStarting("Starting to write").find("dummy"), std::string::npos);
  // The dummy run must leave no track behind. The real write below goes to the same disc, with no
  // new one inserted in between.
  EXPECT_EQ(cdrecord({"dev=0,1,0", "-toc"}).lineStarting("track:"), "");

  ToolResult r = cdrecord({"dev=0,1,0", "speed=4", "-v", "-pad", "-dao", wav, wav});
  ASSERT_EQ(r.status, 0) << r.output;
  int track, size;
  EXPECT_EQ(sscanf(r.lineStarting("Track 02: audio").c_str(), "Track %d: audio %d", &track, &size), 2)
      << r.output;
  std::string out = exportDir("1");
  EXPECT_EQ(readFile(out + "/track01.wav"), readFile(wav));
  EXPECT_EQ(readFile(out + "/track02.wav"), readFile(wav));
}

// "-useinfo -text" take each audio track's text from the ".inf" file beside
// it into the lead-in, which only a disc-at-once write has; "list" shows it
// and "export" gives it back beside the tracks.
TEST_F(CdrecordDummyTest, CdTextComesFromInfoFilesInDiscAtOnceWrites) {
  std::string wav = work_.file("song.wav");
  ToolResult sox =
      tools_.run("sox", {"-n", "-r", "44100", "-b", "16", "-c", "2", wav, "synth", "1", "sine", "440"});
  ASSERT_EQ(sox.status, 0) << sox.output;
  std::string other = work_.file("other.wav");
  writeFile(other, readFile(wav));
  // The title has an apostrophe inside its quotes, so the value must run to the last quote of the
  // line. The performer holds the single Latin-1 byte E9; "list" must show it as the letter é,
  // while the exported info file must give back the same byte.
  writeFile(work_.file("song.inf"),
            "# comment\nAlbumtitle=\t'Album'\nAlbumperformer=\t'Band'\nTracktitle=\t'Don't Stop'\n"
            "Performer=\t'Sing\xE9r'\nTracklength=\t75, 0\n");

  // Without -dao the text is left out with a message, but the write itself still succeeds.
  ToolResult tao = cdrecord({"dev=0,1,0", "-v", "-pad", "-useinfo", "-text", wav});
  ASSERT_EQ(tao.status, 0) << tao.output;
  EXPECT_TRUE(tao.has("CD-Text is written in -dao mode only")) << tao.output;
  EXPECT_EQ(tools_.control({"list"}).output.find("cd-text"), std::string::npos);

  // The track-at-once run has used and closed the disc, so the next write needs a fresh one.
  control({"insert", "0,1,0", "cd-r"});
  ToolResult dao = cdrecord({"dev=0,1,0", "-v", "-pad", "-dao", "-useinfo", "-text", wav, other});
  ASSERT_EQ(dao.status, 0) << dao.output;
  EXPECT_TRUE(dao.has("no info file for '" + other + "'")) << dao.output;  // that track has none
  const std::string list = tools_.control({"list"}).output;
  EXPECT_NE(list.find("cd-text: title 'Don't Stop', performer 'Singér'"), std::string::npos) << list;
  EXPECT_NE(list.find("cd-text:   album 'Album', performer 'Band'"), std::string::npos) << list;
  const std::string out = exportDir("0,1,0");
  EXPECT_EQ(readFile(out + "/track01.wav"), readFile(wav));
  EXPECT_NE(readFile(out + "/track01.inf").find("Performer=\t'Sing\xE9r'"), std::string::npos);
  // A track without an info file still gets one on export, with an empty title.
  EXPECT_NE(readFile(out + "/track02.inf").find("Tracktitle=\t''"), std::string::npos);
}

TEST_F(CdrecordDummyTest, BlankModesOnRewritableAndWriteOnceMedia) {
  std::string image = makeImage("data", "x\n");
  struct Case {
    const char* medium;
    std::vector<std::string> images;
    const char* mode;
    int status;
    const char* output;  // expected in the output
    int tracksAfter;     // -1: no TOC
  };
  // Blanking the last of two sessions leaves one track. The three refused modes must leave the
  // recorded disc as it was, so it still shows its track.
  const Case cases[] = {
      {"cd-rw", {image}, "fast", 0, "Blanking PMA, TOC, pregap", -1},
      {"cd-rw", {image}, "all", 0, "Blanking entire disk", -1},
      {"cd-rw", {image, image}, "session", 0, "Blanking last session", 1},
      {"cd-r", {image}, "fast", 255, "(cannot write medium - incompatible format)", 1},
      {"cd-rw", {image}, "help", 255, "\tfast\t", 1},
      {"cd-rw", {image}, "sometimes", 255, "Bad blanking type 'sometimes'.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.medium) + " blank=" + c.mode);
    // Each image is handed over with its own --image, so the disc is already recorded before the
    // blanking run.
    std::vector<std::string> insert = {"insert", "0", c.medium};
    for (const std::string& i : c.images) {
      insert.push_back("--image");
      insert.push_back(i);
    }
    control(insert);
    ToolResult r = cdrecord({"dev=0,0,0", std::string("blank=") + c.mode, "speed=4", "-v"});
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_TRUE(r.has(c.output)) << r.output;
    ToolResult toc = cdrecord({"dev=0,0,0", "-toc"});
    // Stays -1 when the table of contents cannot be read, which is what a fully blanked disc
    // gives.
    int tracks = -1;
    if (toc.status == 0) sscanf(toc.lineStarting("first:").c_str(), "first: 1 last %d", &tracks);
    EXPECT_EQ(tracks, c.tracksAfter) << toc.output;
  }
}

TEST_F(CdrecordDummyTest, InjectedFaultsShowAsTheServerExpects) {
  std::string image = makeImage("f", "fault\n");
  struct Case {
    const char* name;
    std::vector<std::string> fault;
    std::vector<std::string> extra;  // more cdrecord arguments
    int status;
    int signal;
    const char* output;
  };
  // The crash case must stay last, because the checks after the loop look at the disc it spoilt. A
  // run killed by a signal reports status -1 and the signal number, here 9.
  const Case cases[] = {
      {"may not fit", {"may-not-fit"}, {}, 255, 0, "may not fit on current disk"},
      {"may not fit, overburn", {"may-not-fit"}, {"-overburn"}, 0, 0, "Overburning active"},
      {"write sense",
       {"sense", "3", "0C", "0", "write error", "--at", "0"},
       {},
       255,
       0,
       "Sense Code: 0x0C Qual 0x00 (write error)"},
      {"crash", {"crash", "50"}, {}, -1, 9, "Starting new track"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control({"insert", "0", "cd-r"});
    std::vector<std::string> fault = {"fault", "0"};
    fault.insert(fault.end(), c.fault.begin(), c.fault.end());
    control(fault);
    std::vector<std::string> args = {"dev=0,0,0", "gracetime=0", "speed=4", "-v"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(image);
    ToolResult r = cdrecord(args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_TRUE(r.has(c.output)) << r.output;
    // Even the failing runs must get as far as the countdown, so a caller waiting for this line
    // sees it in every case.
    EXPECT_NE(r.lineStarting("Last chance to quit"), "");
  }
  // The crash spoilt the disc like a real interrupted write ...
  ToolResult list = tools_.control({"list"});
  EXPECT_TRUE(list.has("damaged")) << list.output;
  EXPECT_TRUE(cdrecord({"dev=0,0,0", "-v", image}).has("Cannot read first writable address"));
  // ... and each fault acted once: a fresh disc takes the write.
  control({"insert", "0", "cd-r"});
  EXPECT_EQ(cdrecord({"dev=0,0,0", "gracetime=0", "-v", image}).status, 0);

  // No room after this session: the remaining sectors fall below a session's overhead.
  control({"insert", "0", "cd-r"});
  control({"fault", "0", "no-room"});
  ToolResult r = cdrecord({"dev=0,0,0", "gracetime=0", "-multi", "-v", image});
  long total, current, remaining;
  ASSERT_EQ(
      sscanf(r.lineStarting("Blocks total:").c_str(),
             "Blocks total: %ld Blocks current: %ld Blocks remaining: %ld", &total, &current, &remaining),
      3)
      << r.output;
  EXPECT_LE(remaining, 11249);

  // A caller that stops the tool at "Last chance to quit" (to retry without
  // -multi) finds the disc untouched.
  control({"insert", "0", "cd-r"});
  control({"fault", "0", "no-room"});
  // Started in the background to have a process to signal. The 300 ms pause below stays well
  // inside the two seconds of grace time, so the signal arrives before writing begins.
  pid_t pid = tools_.start(ToolRunner::program("cdrecord-dummy"),
                           {"dev=0,0,0", "gracetime=2", "-multi", "-v", image});
  ASSERT_TRUE(tools_.waitFor(pid, "Last chance to quit"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a caller takes its time
  kill(pid, SIGTERM);
  r = tools_.finish(pid);
  // The tool must die of the signal itself and not turn it into an exit status.
  EXPECT_EQ(r.signal, SIGTERM) << r.output;
  EXPECT_TRUE(tools_.control({"list"}).has("CD-R, blank"));
  EXPECT_EQ(cdrecord({"dev=0,0,0", "gracetime=2", "-v", image}).status, 0);
}

TEST_F(CdrecordDummyTest, MissingMediumAndReadersRefuseToWrite) {
  std::string image = makeImage("m", "m\n");
  control({"remove", "0"});
  ToolResult r = cdrecord({"dev=0,0,0", "-v", image});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.has("Sense Code: 0x3A Qual 0x02 (medium not present - tray open)")) << r.output;
  r = cdrecord({"dev=0,2,0", "-v", image});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.has("no CD/DVD-Recorder")) << r.output;
  // Drive 1 can write, so the missing file is the reason for this failure, and the message must
  // name it.
  r = cdrecord({"dev=0,1,0", "-v", work_.file("missing.iso")});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.has("missing.iso")) << r.output;
}

TEST_F(CdrecordDummyTest, CopiesTheMasterFromTheReadersRawDevice) {
  std::string master = makeImage("master", "the master\n");
  control({"insert", "0,2,0", "cd-rom", "--image", master});
  // The track is read from the simulated reader through its device name, and -isosize takes the
  // length from the file system in the image. The export must equal the master, with nothing added
  // at the end.
  ToolResult r = cdrecord({"dev=0,1,0", "speed=4", "-v", "-isosize", "/dev/sr2"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(readFile(exportDir("0,1,0") + "/session1.iso"), readFile(master));
}

TEST_F(CdrecordDummyTest, EjectOpensTheTrayAndAutoFeedLoadsAFreshDisc) {
  // The delays leave time to see the open tray even on a loaded machine.
  control({"autofeed", "cd-rw", "--delay", "4", "0"});
  ToolResult r = cdrecord({"dev=0,0,0", "-eject"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(unitState(cdrecord({"dev=0,0,0", "-inq", "-V"})), "3A/02 (medium not present - tray open)");
  std::string state;
  // Polls for at least 30 seconds (300 times 100 ms) but stops at the first "ready", so a slow
  // machine gets time without slowing a fast one.
  for (int i = 0; i < 300 && state != "ready"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state = unitState(cdrecord({"dev=0,0,0", "-inq", "-V"}));
  }
  EXPECT_EQ(state, "ready");
  // An erasable disc shows that the auto-feed has put in its cd-rw.
  EXPECT_TRUE(cdrecord({"dev=0,0,0", "-atip"}).has("  Is erasable"));
  // -load closes an open tray; without auto-feed the tray stays open, with
  // auto-close it is pushed back in with the disc still in it.
  cdrecord({"dev=0,1,0", "-eject"});
  EXPECT_EQ(unitState(cdrecord({"dev=0,1,0", "-inq", "-V"})), "3A/02 (medium not present - tray open)");
  cdrecord({"dev=0,1,0", "-load"});
  EXPECT_EQ(unitState(cdrecord({"dev=0,1,0", "-inq", "-V"})), "ready");
  control({"autoclose", "on", "--delay", "4", "0,1,0"});
  cdrecord({"dev=0,1,0", "-eject"});
  // A "ready" left over from the first loop would end the second before it had asked the drive
  // once.
  state.clear();
  for (int i = 0; i < 300 && state != "ready"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state = unitState(cdrecord({"dev=0,1,0", "-inq", "-V"}));
  }
  EXPECT_EQ(state, "ready");
  EXPECT_TRUE(cdrecord({"dev=0,1,0", "-atip"}).has("  Is not erasable"));  // the same CD-R
}

TEST_F(CdrecordDummyTest, ConcurrentWritesToTwoDrivesStayApart) {
  // At simulated speed both writes take a while, so they overlap.
  control({"speed", "realtime"});
  std::string a = work_.file("a.bin"), b = work_.file("b.bin");
  std::string bytesA(3 << 20, '\0'), bytesB(3 << 20, '\0');
  for (size_t i = 0; i < bytesA.size(); ++i) {
    // The two patterns differ from the first byte (1 against 5) and at nearly every position after
    // it, so data that reached the wrong drive shows up in the comparison.
    bytesA[i] = static_cast<char>(i * 7 + 1);
    bytesB[i] = static_cast<char>(i * 13 + 5);
  }
  writeFile(a, bytesA);
  writeFile(b, bytesB);
  // One write reads standard input and needs its size in bytes, the other opens its file itself.
  // Both are started before either is waited for, otherwise they would run one after the other.
  pid_t pa = tools_.start(
      ToolRunner::program("cdrecord-dummy"),
      {"dev=0,0,0", "gracetime=0", "speed=48", "-v", "-data", "-", "tsize=" + std::to_string(bytesA.size())},
      a);
  pid_t pb = tools_.start(ToolRunner::program("cdrecord-dummy"),
                          {"dev=0,1,0", "gracetime=0", "speed=48", "-v", "-data", b});
  ToolResult ra = tools_.finish(pa), rb = tools_.finish(pb);
  EXPECT_EQ(ra.status, 0) << ra.output;
  EXPECT_EQ(rb.status, 0) << rb.output;
  // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MB of binary data, as
  // EXPECT_EQ would.
  EXPECT_TRUE(readFile(exportDir("0,0,0") + "/session1.iso") == bytesA);
  EXPECT_TRUE(readFile(exportDir("0,1,0") + "/session1.iso") == bytesB);
}

}  // namespace
}  // namespace kelvane::vdrive
