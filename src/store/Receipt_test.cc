/*
 * Tests the receipt from the directory walk to the written file. The fixture lays out a small
 * track in a temporary directory, which only the listing test reads as a track; the others fill a
 * Receipt by hand and check the comparison, the verdict, the JSON text and the replacing of a
 * file. The JSON is parsed back, so that escaping is judged by what a reader would get.
 */
#include "store/Receipt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/Exception.h"
#include "store/FileSums.h"
#include "testing/JsonParser.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

using testing::JsonValue;
using testing::parseJson;

const std::string kA(64, 'a');
const std::string kB(64, 'b');

class ReceiptTest : public ::testing::Test {
 protected:
  // The track gets a nested file, an empty directory and a link whose target lies outside it, to
  // show that links are followed and directories are not listed themselves.
  void SetUp() override {
    track_ = dir_.file("track001");
    ::mkdir(track_.c_str(), 0700);
    ::mkdir((track_ + "/docs").c_str(), 0700);
    ::mkdir((track_ + "/empty").c_str(), 0700);
    testing::writeFile(track_ + "/readme.txt", "hello");
    testing::writeFile(track_ + "/docs/a.bin", "0123456789");
    testing::writeFile(dir_.file("exported"), "from the export directory");
    ASSERT_EQ(::symlink(dir_.file("exported").c_str(), (track_ + "/docs/linked").c_str()), 0);
  }

  testing::TempDir dir_;
  std::string track_;
};

TEST_F(ReceiptTest, ListsTheTracksFilesWithTheirChecksumsAsTheImageToolFindsThem) {
  FileSums sums;
  sums.set("track001/docs/a.bin", {kB, 9, false});  // the file grew since: held to what arrived
  sums.set("track001/readme.txt", {"", 3, false});  // broken off: no checksum, the size now
  // 25 is the length of the text the link leads to.
  sums.set("track001/docs/linked", {kB, 25, true});
  sums.set("track002/other", {kA, 1, false});
  Receipt r = Receipt::forDataTrack(track_, "track001", sums);
  // Three files: the empty directory adds none, and the sum under "track002/" belongs to another
  // track. The assertion also keeps the loop below within expected.
  ASSERT_EQ(r.files.size(), 3u);
  struct Expected {
    const char* path;
    long long size;
    std::string sha256;
    bool linked;
  } expected[] = {{"docs/a.bin", 9, kB, false}, {"docs/linked", 25, kB, true}, {"readme.txt", 5, "", false}};
  for (size_t i = 0; i < r.files.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(r.files[i].path, expected[i].path);
    EXPECT_EQ(r.files[i].size, expected[i].size);
    EXPECT_EQ(r.files[i].sha256, expected[i].sha256);
    EXPECT_EQ(r.files[i].linked, expected[i].linked);
  }
}

TEST_F(ReceiptTest, DifferingNamesFilesWhoseDiscDigestIsOtherOrMissing) {
  Receipt r;
  r.files = {{"same", 1, kA, false},
             {"changed", 1, kA, false},
             {"missing", 1, kA, false},
             {"unknown", 1, "", false}};
  // "unknown" has a digest from the disc but no checksum to hold it to, so it is not named, while
  // "missing" has a checksum and no digest and is.
  std::map<std::string, std::string> disc = {{"same", kA}, {"changed", kB}, {"unknown", kB}};
  EXPECT_EQ(r.differing(disc), (std::vector<std::string>{"changed", "missing"}));
}

TEST_F(ReceiptTest, VerifiedOnlyWhenEveryDiscPassed) {
  struct Case {
    std::vector<const char*> discs;
    bool verified;
  } cases[] = {
      {{}, false},
      {{ReceiptDisc::kPassed}, true},
      {{ReceiptDisc::kPassed, ReceiptDisc::kFailed}, false},
      {{ReceiptDisc::kOff}, false},
      {{ReceiptDisc::kSkipped}, false},
  };
  for (const Case& c : cases) {
    Receipt r;
    // The braces fill the fields in the order they are declared: copy, time, result, verification,
    // differs.
    for (const char* v : c.discs) r.discs.push_back({1, 0, "OK", v, {}});
    EXPECT_EQ(r.verified(), c.verified) << c.discs.size();
  }
}

TEST_F(ReceiptTest, DocumentIsStrictJsonWithEveryFieldAndOneFilePerLine) {
  Receipt r;
  // The quotes here, and the line feed and backslash in the first path, would break the document
  // if they were not escaped.
  r.volumeID = "Holiday \"2026\"";
  r.driveNumber = 1;
  r.driveAddress = "0,0,0";
  r.driveType = "TSSTcorp CDDVDW SH-S223F";
  r.user = "alice";
  r.medium = "CD-R";
  r.time = 1700000000;
  r.files = {{"a\nb\\c", 3, kA, false}, {std::string("caf\xe9"), 4, "", true}};  // a Latin-1 name
  r.discs = {{1, 1700000000, "OK", ReceiptDisc::kPassed, {}},
             {2, 1700000100, "1 verify errors", ReceiptDisc::kFailed, {"a\nb\\c"}}};
  // Both forms must parse to the same values, since they may differ in layout only.
  for (const std::string& text : {r.json(), r.jsonLine()}) {
    SCOPED_TRACE(text);
    JsonValue doc = parseJson(text);
    // The names are compared in order, so moving a field in the document fails here too.
    EXPECT_EQ(doc.names(), (std::vector<std::string>{"receipt", "volumeID", "drive", "user", "medium", "time",
                                                     "verified", "differs", "discs", "files"}));
    EXPECT_EQ(doc["volumeID"].text, "Holiday \"2026\"");
    EXPECT_EQ(doc["drive"]["number"].number, 1);
    EXPECT_EQ(doc["drive"]["address"].text, "0,0,0");
    EXPECT_EQ(doc["time"].text, "2023-11-14T22:13:20Z");
    // The first disc passed, but the failed second one is enough to make the whole receipt
    // unverified.
    EXPECT_FALSE(doc["verified"].flag);
    ASSERT_EQ(doc["differs"].size(), 1u);
    EXPECT_EQ(doc["differs"][0].text, "a\nb\\c");
    ASSERT_EQ(doc["discs"].size(), 2u);
    EXPECT_EQ(doc["discs"][1]["verification"].text, "failed");
    EXPECT_EQ(doc["discs"][1]["result"].text, "1 verify errors");
    ASSERT_EQ(doc["files"].size(), 2u);
    EXPECT_EQ(doc["files"][0]["sha256"].text, kA);
    EXPECT_EQ(doc["files"][0]["size"].number, 3);
    EXPECT_TRUE(doc["files"][1]["sha256"].isNull());
    EXPECT_TRUE(doc["files"][1]["linked"].flag);
    // The single Latin-1 byte e9 has become the two UTF-8 bytes c3 a9.
    EXPECT_EQ(doc["files"][1]["path"].text, "caf\xc3\xa9");
  }
  const std::string line = r.jsonLine();
  // The path with a line feed in it must not add a second one to the line.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  // Indented: the two files on a line each.
  std::string json = r.json();
  // Four blanks are the indent of a list entry; the path's line feed shows as a backslash and an
  // n.
  EXPECT_NE(json.find("\n    {\"path\": \"a\\nb\\\\c\""), std::string::npos) << json;
}

TEST_F(ReceiptTest, WriteFileReplacesTheFileOrSaysWhichItCannotWrite) {
  Receipt r;
  r.volumeID = "x";
  const std::string path = dir_.file("NAME.receipt.json");
  testing::writeFile(path, "old");
  r.writeFile(path);
  EXPECT_EQ(testing::readFile(path), r.json());
  // The rename has moved the temporary file onto the target, so nothing is left beside it.
  EXPECT_FALSE(::access((path + ".new").c_str(), F_OK) == 0);
  try {
    // The parent directory does not exist, so opening the temporary file already fails.
    r.writeFile(dir_.file("no/such/dir/r.json"));
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(e.message().find("no/such/dir/r.json"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvane
