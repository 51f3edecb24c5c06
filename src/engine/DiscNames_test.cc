#include "engine/DiscNames.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/Utf8Text.h"
#include "engine/Mkisofs.h"
#include "process/Process.h"
#include "testing/Daemon.h"
#include "testing/IsoFiles.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

using testing::IsoNames;
using Files = std::map<std::string, std::string>;

const std::string k70(70, 'n');    // two names share these, Joliet keeps both
const std::string k110(110, 'l');  // two names share these, beyond any Joliet name

// Runs the installed image tool over root as a burn would and returns its
// exit status; the output goes to *output.
int makeImage(const std::string& root, const DiscNames* names, bool joliet, const std::string& iso,
              std::string* output) {
  MkisofsSettings settings;
  settings.imageOnTheFly = false;
  MkisofsOptions options;
  options.dataTrack = names ? names->root() : root;
  options.joliet = joliet;
  options.rockRidge = true;
  options.imageFile = iso;
  options.volumeID = "Urlaub K\xc3\xb6ln";
  if (names) {
    options.hideList = names->hideList();
    options.hideJolietList = names->hideJolietList();
  }
  Process p("mkisofs");
  p.addArgs(Mkisofs::args(settings, options));
  p.start(options.dataTrack);
  std::vector<std::string> lines;
  while (auto line = p.readLine(60)) lines.push_back(*line);
  for (const std::string& l : lines) *output += l + "\n";
  int result = p.getResult();
  if (result != 0) *output += "refusal: " + Mkisofs::refusal(lines) + "\n";
  return result;
}

size_t ucs2Length(const std::string& name) { return codePoints(name).size(); }

class DiscNamesTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(track); }
  void put(const std::string& path, const std::string& contents) {
    std::filesystem::create_directories(std::filesystem::path(track + "/" + path).parent_path());
    testing::writeFile(track + "/" + path, contents);
  }
  testing::TempDir dir;
  const std::string track = dir.file("track001");
  const std::string work = dir.file("work");
};

// Names of every language and length: Rock Ridge shows every one as it was
// given, Joliet as it was given where Joliet can hold it, and otherwise
// under the name the plan reports; no name is lost, none appears twice, and
// every file keeps its bytes.
TEST_F(DiscNamesTest, EveryNameReachesBothNameSpaces) {
  const Files given = {
      {"\xc3\x9c"
       "berblick 2026.txt",
       "de"},                                  // Überblick
      {"Caf\xc3\xa9 cr\xc3\xa8me.txt", "fr"},  // Café crème
      {"\xc5\x82\xc3\xb3"
       "d\xc5\xba.txt",
       "pl"},  // łódź
      {"\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac.txt", "el"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4"
       "\xe3\x83\xab.txt",
       "ja"},                                    // 日本語のファイル
      {"Urlaub \xf0\x9f\x98\x80.jpg", "emoji"},  // outside the BMP
      {k70 + " first.txt", "long 1"},
      {k70 + " second.txt", "long 2"},
      {k110 + "1.txt", "longer 1"},
      {k110 + "2.txt", "longer 2"},
      {"ab:cd.txt", "colon"},
      {"ab;cd.txt", "semicolon"},
      {"Ordner \xf0\x9f\x93\x81/" + k110 + "a.txt", "in a renamed directory"},
      {"Ordner \xf0\x9f\x93\x81/plain.txt", "plain"},
  };
  for (const auto& [path, contents] : given) put(path, contents);
  // Stored by an older version: the Latin-1 bytes of "Köln.txt".
  put("K\xf6ln.txt", "latin-1");

  DiscNames names(track, work, true);
  EXPECT_NE(track, names.root());
  std::string output;
  ASSERT_EQ(0, makeImage(track, &names, true, dir.file("disc.iso"), &output)) << output;

  Files rockRidge = given;
  rockRidge.erase("K\xf6ln.txt");
  rockRidge["K\xc3\xb6ln.txt"] = "latin-1";
  EXPECT_EQ(rockRidge, testing::isoFiles(dir.file("disc.iso"), dir.file("rr")));

  // Joliet: the names it can hold unchanged, the others as reported.
  std::map<std::string, std::string> reported;
  for (const DiscNames::Change& c : names.changes()) reported[c.path] = c.shownAs;
  Files joliet;
  for (const auto& [path, contents] : rockRidge) {
    std::string shown = path;
    if (reported.count(path)) shown = reported[path];
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (reported.count(parent))
      shown = reported[parent] + "/" + std::filesystem::path(shown).filename().string();
    joliet[shown] = contents;
  }
  EXPECT_EQ(joliet, testing::isoFiles(dir.file("disc.iso"), dir.file("joliet"), false, IsoNames::kJoliet));
  for (const auto& [path, contents] : joliet) {
    for (const auto& part : std::filesystem::path(path)) {
      EXPECT_LE(ucs2Length(part.string()), DiscNames::kMaxJoliet) << path;
      for (char32_t c : codePoints(part.string())) EXPECT_LE(c, 0xFFFFu) << path;
    }
  }

  // What was reported, and what was left as it is.
  const std::string cut99 = std::string(99, 'l') + ".txt";
  const std::string cut97 = std::string(97, 'l') + "~2.txt";
  const Files expected = {
      {"Urlaub \xf0\x9f\x98\x80.jpg", "Urlaub _.jpg"},
      {k110 + "1.txt", cut99},
      {k110 + "2.txt", cut97},
      {"ab:cd.txt", "ab_cd.txt"},
      {"ab;cd.txt", "ab_cd~2.txt"},
      {"Ordner \xf0\x9f\x93\x81", "Ordner _"},
      {"Ordner \xf0\x9f\x93\x81/" + k110 + "a.txt", "Ordner _/" + std::string(99, 'l') + ".txt"},
      {"K\xc3\xb6ln.txt", "K\xc3\xb6ln.txt"},
  };
  EXPECT_EQ(Files(expected.begin(), expected.end()), Files(reported.begin(), reported.end()));
}

// A path deeper than ISO 9660 allows: Rock Ridge moves the directory and
// shows it in place, Joliet holds it as it is; a name inside that the plan
// changes is changed there too. (The Joliet side is read with isoinfo:
// bsdtar gives up on deep Joliet trees; isoinfo prints Joliet names as
// Latin-1.)
TEST_F(DiscNamesTest, DeepPathReachesBothNameSpaces) {
  const std::string deep = "a/b/c/d/e/f/g/h/i/j/";
  put(deep +
          "\xc3\x9c"
          "berblick [1] \xf0\x9f\x98\x80.txt",
      "deep");
  DiscNames names(track, work, true);
  std::string output;
  ASSERT_EQ(0, makeImage(track, &names, true, dir.file("deep.iso"), &output)) << output;
  EXPECT_EQ(Files({{deep + "\xc3\x9c"
                           "berblick [1] \xf0\x9f\x98\x80.txt",
                    "deep"}}),
            testing::isoFiles(dir.file("deep.iso"), dir.file("rr")));
  std::string listing;
  ASSERT_EQ(0, testing::runCommand(
                   {"/usr/bin/isoinfo", "-J", "-j", "iso8859-1", "-f", "-i", dir.file("deep.iso")}, &listing))
      << listing;
  EXPECT_NE(std::string::npos, listing.find("/" + deep +
                                            "\xdc"
                                            "berblick [1] _.txt\n"))
      << listing;
}

// The same tree given to the tool as it is (what an older burn did) is
// refused, with the clashing names in the reason; the plan's mirror is what
// makes the difference.
TEST_F(DiscNamesTest, WithoutThePlanTheToolRefusesAndSaysWhy) {
  put(k110 + "1.txt", "1");
  put(k110 + "2.txt", "2");
  std::string output;
  EXPECT_NE(0, makeImage(track, nullptr, true, dir.file("refused.iso"), &output));
  EXPECT_NE(std::string::npos, output.find("refusal: two names are the same on the disc: " + k110 +
                                           "1.txt and " + k110 + "2.txt"))
      << output;
}

// A track whose names need nothing is left alone: no mirror, no lists; and
// without Joliet only a Latin-1 name needs the mirror.
TEST_F(DiscNamesTest, NothingToChangeNeedsNoMirror) {
  put("\xc3\x9c"
      "berblick.txt",
      "1");
  put(k70 + " first.txt", "2");
  {
    DiscNames names(track, work, true);
    EXPECT_EQ(track, names.root());
    EXPECT_TRUE(names.hideList().empty());
    EXPECT_TRUE(names.changes().empty());
    EXPECT_FALSE(std::filesystem::exists(work));
  }
  put("Urlaub \xf0\x9f\x98\x80.jpg", "3");
  {
    DiscNames names(track, work, false);
    EXPECT_EQ(track, names.root());
  }
  put("K\xf6ln.txt", "4");
  {
    DiscNames names(track, work, false);
    EXPECT_EQ(work + "/tree", names.root());
    EXPECT_TRUE(names.hideList().empty());
    ASSERT_EQ(1u, names.changes().size());
    EXPECT_EQ("name read as Latin-1: K\xc3\xb6ln.txt",
              DiscNames::describe(names.changes()[0], [](const std::string& n) { return n; }));
  }
  EXPECT_FALSE(std::filesystem::exists(work)) << "the mirror goes with the plan";
}

}  // namespace
}  // namespace kelvane
