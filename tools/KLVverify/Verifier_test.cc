/*
 * Runs the verifier end to end on images that mkisofs makes during the test, and checks its exit
 * status and output lines. The usual path is that makeTree writes a source directory, mkisofs
 * turns it into an image, a case changes the source or the image, and verify runs a Verifier on
 * the pair and gathers what it prints in an Outcome. Plain files take the place of discs, so no
 * drive is needed, but the mkisofs program is. The last test runs no comparison and calls
 * parseArgs alone.
 */
#include "KLVverify/Verifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process/Process.h"
#include "testing/TempDir.h"

namespace kelvane::klvverify {
namespace {

using kelvane::testing::readFile;
using kelvane::testing::TempDir;
using kelvane::testing::writeFile;

// The status starts at -1, which run never returns by its contract of 0, 1 or 2. An error line is
// held twice, in lines and in errors, and text joins all the lines for searching and for failure
// messages.
struct Outcome {
  int status = -1;
  std::vector<std::string> lines;
  std::vector<std::string> errors;
  std::string text;
};

Outcome verify(const std::string& source, const std::string& device,
               Verifier::Options options = Verifier::Options()) {
  Outcome o;
  Verifier v([&](const std::string& line) {
    o.lines.push_back(line);
    o.text += line + "\n";
    if (line.starts_with("error:")) o.errors.push_back(line);
  });
  // A negative start would make the verifier ask the device, so it is set to 0 for these plain
  // files. A test with a later session passes its own start, which is kept.
  if (options.sessionStart < 0) options.sessionStart = 0;
  o.status = v.run(source, device, options);
  return o;
}

/// Runs the real image tool in dir with args; fails the test when it fails.
void mkisofs(const std::vector<std::string>& args) {
  Process p("mkisofs");
  p.addArg("-quiet");
  p.addArgs(args);
  p.start();
  std::string output;
  // Gathers at most 200 lines of the tool's output, used only as the message if the exit status is
  // not 0.
  for (int i = 0; i < 200; ++i) {
    auto line = p.readLine(60);
    if (!line) break;
    output += *line + "\n";
  }
  // A failed ASSERT returns from this helper only, so the calling test goes on and may report
  // further failures that follow from this one.
  ASSERT_EQ(p.getResult(), 0) << output;
}

/// A small data track: files in a subdirectory, an empty file, a name with
/// blanks and mixed case, and links to a file and to a directory.
void makeTree(const std::string& dir) {
  std::filesystem::create_directories(dir + "/docs/deep");
  writeFile(dir + "/readme.txt", "hello, disc\n");
  // The 5003 bytes fill two sectors and 907 bytes of a third, so the end of the data falls inside
  // a sector.
  writeFile(dir + "/docs/Mixed Case-name.txt", std::string(5000, 'x') + "end");
  writeFile(dir + "/docs/deep/data.bin", std::string(70000, '\1'));
  writeFile(dir + "/empty", "");
  // Link targets are relative to the directory that holds the link, so the tree does not depend on
  // where the temporary directory lies.
  ASSERT_EQ(symlink("readme.txt", (dir + "/link-to-readme").c_str()), 0);
  ASSERT_EQ(symlink("docs/deep", (dir + "/link-to-deep").c_str()), 0);
}

/// Changes the byte at the first place where needle occurs in the file.
void changeByteAt(const std::string& file, const std::string& needle) {
  std::string data = readFile(file);
  size_t at = data.find(needle);
  ASSERT_NE(at, std::string::npos);
  // Flipping one bit always changes the byte and keeps the file's size: the 'h' of "hello, disc"
  // (0x68) becomes 'H' (0x48).
  data[at] ^= 0x20;
  writeFile(file, data);
}

// One tree is written with four sets of name tables, and the verifier must find every source file
// through whichever the image has. The last case is the hardest: plain ISO 9660 names allow
// neither blanks nor lower case, yet "Mixed Case-name.txt" must still be found.
TEST(VerifierTest, DirectoryMatchesItsImageWithEveryNameTable) {
  TempDir t;
  makeTree(t.file("track"));
  struct Case {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {
      {"Rock Ridge and Joliet", {"-rational-rock", "-joliet"}},
      {"Rock Ridge only", {"-rational-rock"}},
      {"Joliet only", {"-joliet"}},
      {"plain ISO 9660 names", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Following links stores their targets as ordinary entries, and the full file names keep the
    // plain ISO 9660 names from being cut to the short 8.3 form.
    std::vector<std::string> args{"-follow-links", "-full-iso9660-filenames"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-o", t.file("disc.iso"), t.file("track")});
    mkisofs(args);
    Outcome o = verify(t.file("track"), t.file("disc.iso"));
    EXPECT_EQ(o.status, 0) << o.text;
    EXPECT_TRUE(o.errors.empty()) << o.text;
  }
}

TEST(VerifierTest, DirectoryDifferencesGiveOneErrorLineEach) {
  struct Case {
    const char* name;
    // Called once the image exists, so a change to the track leaves the disc with the old state,
    // and a change to the disc leaves the track intact.
    std::function<void(const std::string& track, const std::string& disc)> fault;
    std::vector<std::string> expected;  // texts the error lines contain, in order
  } cases[] = {
      {"a byte changed on the disc",
       [](const std::string&, const std::string& disc) { changeByteAt(disc, "hello, disc"); },
       {"readme.txt: differs at byte 0"}},
      {"a file the disc lacks",
       [](const std::string& track, const std::string&) { writeFile(track + "/docs/new", "n"); },
       {"docs/new: missing on the disc"}},
      {"a directory the disc lacks",
       [](const std::string& track, const std::string&) { mkdir((track + "/later").c_str(), 0700); },
       {"later: directory missing on the disc"}},
      {"a source file that grew",
       [](const std::string& track, const std::string&) {
         writeFile(track + "/docs/deep/data.bin", std::string(70001, '\1'));
       },
       {"docs/deep/data.bin: 70000 bytes on the disc, 70001 in the source"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    makeTree(t.file("track"));
    // Without links the byte change is one file's difference only.
    unlink(t.file("track/link-to-readme").c_str());
    mkisofs({"-follow-links", "-rational-rock", "-joliet", "-o", t.file("disc.iso"), t.file("track")});
    c.fault(t.file("track"), t.file("disc.iso"));
    Outcome o = verify(t.file("track"), t.file("disc.iso"));
    EXPECT_EQ(o.status, 1) << o.text;
    // Must stop the test on a mismatch, because the loop below indexes errors by the size of
    // expected.
    ASSERT_EQ(o.errors.size(), c.expected.size()) << o.text;
    for (size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_NE(o.errors[i].find(c.expected[i]), std::string::npos) << o.errors[i];
    EXPECT_TRUE(o.lines.back().starts_with("verify failed")) << o.text;
  }
}

TEST(VerifierTest, FilesStoredOnceAreComparedUnderEveryName) {
  // The image tool stores linked files once; each name is still checked.
  TempDir t;
  makeTree(t.file("track"));
  mkisofs({"-follow-links", "-rational-rock", "-o", t.file("disc.iso"), t.file("track")});
  // The text is stored once in the image, so this single changed byte has to show up as two
  // errors, one under each name.
  changeByteAt(t.file("disc.iso"), "hello, disc");
  Outcome o = verify(t.file("track"), t.file("disc.iso"));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.errors.size(), 2u) << o.text;
  EXPECT_NE(o.text.find("error: readme.txt: differs"), std::string::npos) << o.text;
  EXPECT_NE(o.text.find("error: link-to-readme: differs"), std::string::npos) << o.text;
}

TEST(VerifierTest, ReadsTheLastSessionOfAMultisessionDisc) {
  TempDir t;
  std::filesystem::create_directories(t.file("one"));
  writeFile(t.file("one/first.txt"), "first session");
  mkisofs({"-rational-rock", "-o", t.file("one.iso"), t.file("one")});
  // The second session begins behind the first, padded to a whole 16 sectors.
  const long long next =
      (static_cast<long long>(std::filesystem::file_size(t.file("one.iso"))) / 2048 + 15) / 16 * 16;
  std::filesystem::create_directories(t.file("two"));
  writeFile(t.file("two/second.txt"), "second session");
  // "-C" gives the start of the old session and of the new one, so the new image counts its
  // sectors from next; "-M" merges in the files of the first image.
  mkisofs({"-rational-rock", "-C", "0," + std::to_string(next), "-M", t.file("one.iso"), "-o",
           t.file("two.iso"), t.file("two")});
  std::string disc = readFile(t.file("one.iso"));
  // Pads the first session up to next so that the second lands on the sector it was made for. For
  // example, a first image of 180 sectors gives (180 + 15) / 16 * 16 = 192.
  disc.resize(static_cast<size_t>(next * 2048), '\0');
  disc += readFile(t.file("two.iso"));
  writeFile(t.file("disc"), disc);

  Verifier::Options options;
  options.sessionStart = next;
  // The merged session also lists first.txt, which the source directory lacks, so status 0 shows
  // that a file found only on the disc is no difference.
  Outcome o = verify(t.file("two"), t.file("disc"), options);
  EXPECT_EQ(o.status, 0) << o.text;
  // Read as a one-session disc it shows only the first session's files.
  options.sessionStart = 0;
  o = verify(t.file("two"), t.file("disc"), options);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.text.find("second.txt: missing on the disc"), std::string::npos) << o.text;

  // A file system grown in place (DVD+RW): the new descriptors overwrite
  // those at sector 16, their volume size still counted from the session.
  disc.replace(16 * 2048, 16 * 2048, disc.substr(static_cast<size_t>((next + 16) * 2048), 16 * 2048));
  writeFile(t.file("grown"), disc);
  // The session start is still 0 from the step above, so the match depends on the descriptors
  // copied to sector 16, which lead to the second session's files.
  o = verify(t.file("two"), t.file("grown"), options);
  EXPECT_EQ(o.status, 0) << o.text;
}

// An image source sets the length to compare: padding behind it on the disc is ignored, while a
// disc that ends early is an error. For a master disc the length comes from its file system
// instead.
TEST(VerifierTest, ImageAndMasterComparisons) {
  TempDir t;
  makeTree(t.file("track"));
  mkisofs({"-follow-links", "-rational-rock", "-o", t.file("image.iso"), t.file("track")});
  const std::string image = readFile(t.file("image.iso"));
  struct Case {
    const char* name;
    std::string disc;  // what the written disc holds
    bool master;       // the source is a master disc: its file system's extent counts
    int status;
    const char* message;  // in the error lines, or the last line
  } cases[] = {
      {"identical", image, false, 0, "verified"},
      {"written with padding behind", image + std::string(300 * 2048, '\0'), false, 0, "verified"},
      {"one byte changed",
       [&] {
         std::string d = image;
         // Byte 40000 lies in sector 19, which begins at byte 19 * 2048 = 38912.
         d[40000] ^= 1;
         return d;
       }(),
       false, 1, "error: sector 19 differs"},
      {"two sectors changed",
       [&] {
         std::string d = image;
         d[2048 * 20] ^= 1;
         // Byte 5 of the sector right after the first change: neighbouring bad sectors are
         // reported as one range in a single error line.
         d[2048 * 21 + 5] ^= 1;
         return d;
       }(),
       false, 1, "error: sectors 20 to 21 differ"},
      {"disc shorter", image.substr(0, image.size() - 4096), false, 1, "error: the disc ends at byte"},
      {"master with trailing sectors", image + std::string(8 * 2048, 'z'), true, 0, "verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(t.file("disc"), c.disc);
    Verifier::Options options;
    std::string source = t.file("image.iso");
    if (c.master) {
      // The master holds more than its file system: only that is compared.
      writeFile(t.file("master"), c.disc);
      // Replaces the file written at the top of the loop, since in this case the longer data is
      // the source and the bare image is the disc.
      writeFile(t.file("disc"), image);
      source = t.file("master");
      // Without this the source would count to its last byte, and the disc would end 8 sectors too
      // soon.
      options.sourceIsDisc = true;
    }
    Outcome o = verify(source, t.file("disc"), options);
    EXPECT_EQ(o.status, c.status) << o.text;
    EXPECT_NE(o.text.find(c.message), std::string::npos) << o.text;
  }
}

TEST(VerifierTest, ReportsProgressInWholeMegabytes) {
  TempDir t;
  std::filesystem::create_directories(t.file("track"));
  // The 100 bytes beyond 3 MB must not produce a fourth progress line.
  writeFile(t.file("track/big"), std::string(3 * 1024 * 1024 + 100, 'b'));
  mkisofs({"-rational-rock", "-o", t.file("disc.iso"), t.file("track")});
  Outcome o = verify(t.file("track"), t.file("disc.iso"));
  ASSERT_EQ(o.status, 0) << o.text;
  // Progress lines are picked out by their leading digit, which leaves out the closing summary.
  std::vector<std::string> progress;
  for (const std::string& l : o.lines)
    if (!l.empty() && isdigit(static_cast<unsigned char>(l[0]))) progress.push_back(l);
  EXPECT_EQ(progress, (std::vector<std::string>{"1 MB compared", "2 MB compared", "3 MB compared"}));
}

// Status 2 stands for a source or device that cannot be opened or read. A readable disc without a
// file system is a finding about the disc, so it gives status 1 and an error line.
TEST(VerifierTest, CannotCompareWhatItCannotRead) {
  TempDir t;
  // Long enough to reach past sector 16 (byte 32768), where the volume descriptors would start, so
  // the verifier finds wrong data there and not the end of the file.
  writeFile(t.file("not-an-image"), std::string(100000, 'q'));
  makeTree(t.file("track"));
  struct Case {
    const char* name;
    std::string source, device;
    int status;
    const char* message;
  } cases[] = {
      {"no device", t.file("track"), t.file("missing"), 2, "cannot open"},
      {"no source", t.file("missing"), t.file("not-an-image"), 2, "cannot read"},
      {"no file system on the disc", t.file("track"), t.file("not-an-image"), 1,
       "error: no ISO 9660 file system on the disc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = verify(c.source, c.device);
    EXPECT_EQ(o.status, c.status) << o.text;
    EXPECT_NE(o.text.find(c.message), std::string::npos) << o.text;
  }
}

TEST(VerifierTest, ParsesItsCommandLine) {
  struct Case {
    // Arguments without the program name, which the loop puts in front. For rejected rows speed
    // and digests are not checked, and error need only be the start of the message.
    std::vector<std::string> args;
    bool ok;
    int speed;
    const char* error;
    bool digests = false;
  } cases[] = {
      {{"src", "dev"}, true, 0, ""},
      {{"maxSpeed=8", "src", "dev"}, true, 8, ""},
      {{"maxSpeed=x", "src", "dev"}, false, 0, "invalid maxSpeed=x"},
      {{"src"}, false, 0, "usage: KLVverify [maxSpeed=N] [sha256] source device"},
      {{"maxSpeed=4", "src", "dev", "more"}, false, 0, "usage:"},
      {{"sha256", "src", "dev"}, true, 0, "", true},
      {{"maxSpeed=2", "sha256", "src", "dev"}, true, 2, "", true},
      {{"sha256", "src", "dev", "more"}, false, 0, "usage:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    std::vector<std::string> words{"KLVverify"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings inside words, so words must not grow or change after this.
    for (std::string& w : words) argv.push_back(w.data());
    Verifier::Options options;
    std::string source, device, error;
    bool ok =
        Verifier::parseArgs(static_cast<int>(argv.size()), argv.data(), &options, &source, &device, &error);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(options.maxSpeed, c.speed);
      EXPECT_EQ(options.digests, c.digests);
      EXPECT_EQ(source, "src");
      EXPECT_EQ(device, "dev");
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
  }
}

}  // namespace
}  // namespace kelvane::klvverify
