/*
 * Checks the info file's text format through parse, and its way to disk and back through write,
 * read and isSessionDir. The parse tests need no files; the others work in a temporary directory
 * of their own.
 */
#include "store/SessionInfo.h"

#include <gtest/gtest.h>

#include "base/Exception.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

TEST(SessionInfoTest, ParsesLinesByTheConfigurationLineRule) {
  struct Case {
    const char* text;
    int size, files, tracks;
  } cases[] = {
      {"sizeInKBytes=3\nfiles=1\ntracks=1\n", 3, 1, 1},
      {"files = 7\n", 0, 7, 0},
      {"  files\t==\t7  \n", 0, 7, 0},
      {"files 7", 0, 7, 0},
      {"#files=7\nfiles=2\n", 0, 2, 0},
      {"other=5\n\nsizeInKBytes=12\n", 12, 0, 0},
      {"files=\n", 0, 0, 0},
      {"tracks=4x\n", 0, 0, 4},
      {"", 0, 0, 0},
      {"Files=3\n", 0, 0, 0},  // names are case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each row is parsed into a fresh SessionInfo, so a name the text lacks must show 0 and not a
    // value from the row before.
    SessionInfo info = SessionInfo::parse(c.text);
    EXPECT_EQ(info.sizeInKBytes, c.size);
    EXPECT_EQ(info.files, c.files);
    EXPECT_EQ(info.tracks, c.tracks);
  }
}

TEST(SessionInfoTest, LongLineIsReadInPieces) {
  // The 1023-character piece ends inside the padding; the rest is a line of
  // its own and its "files=9" counts.
  std::string text = "x" + std::string(1030, ' ') + "files=9\ntracks=2\n";
  // The first piece holds the x and 1022 blanks, so its key is x and its value empty. The second
  // starts with the 8 blanks left over, which are skipped before the name.
  SessionInfo info = SessionInfo::parse(text);
  EXPECT_EQ(info.files, 9);
  EXPECT_EQ(info.tracks, 2);
}

TEST(SessionInfoTest, WriteThenReadRoundTrips) {
  testing::TempDir dir;
  SessionInfo info;
  info.sizeInKBytes = 800;
  info.files = 12;
  info.tracks = 3;
  ASSERT_TRUE(info.write(dir.path()));
  EXPECT_EQ(testing::readFile(dir.file("Kelvane.info")), "sizeInKBytes=800\nfiles=12\ntracks=3\n");
  SessionInfo back = SessionInfo::read(dir.path(), "fail");
  EXPECT_EQ(back.sizeInKBytes, 800);
  EXPECT_EQ(back.files, 12);
  EXPECT_EQ(back.tracks, 3);
  EXPECT_TRUE(isSessionDir(dir.path()));
}

TEST(SessionInfoTest, MissingFileThrowsTheGivenText) {
  testing::TempDir dir;
  // A directory without the info file is no session, and read fails at its open; the caller's text
  // must come through unchanged.
  EXPECT_FALSE(isSessionDir(dir.path()));
  try {
    SessionInfo::read(dir.path(), "internal error: Cannot read sessionInfo.");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "internal error: Cannot read sessionInfo.");
  }
}

}  // namespace
}  // namespace kelvane
