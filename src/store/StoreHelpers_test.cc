/*
 * Checks the path, directory and stream helpers by table: inputs beside the exact result, with a
 * trace naming the failing row. The session name tests work on both sides of the 64-character
 * limit, first the names that must stay as stored, then the longer ones that must not collide. The
 * last two tests create real directories under a temporary directory and drain an in-memory
 * source.
 */
#include "store/StoreHelpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <vector>

#include "testing/StringByteSource.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

// Only the end of the result is trimmed, so "a" and "/b" keep their double slash, and a lone "/"
// survives because trimming stops at one character.
TEST(StoreHelpersTest, JoinPathDropsTrailingSlashesButKeepsRoot) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"/var/spool", "x", "/var/spool/x"},
      {"/var/spool/", "", "/var/spool"},
      {"/var/spool//", "", "/var/spool"},
      {"dir", "sub/", "dir/sub"},
      {"", "", "/"},
      {"/", "", "/"},
      {"a", "/b", "a//b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    EXPECT_EQ(joinPath(c.a, c.b), c.want);
  }
}

// The last three rows land exactly on 64 characters (62+1+1, 63+1+0, 1+1+62), the longest result
// that keeps the short form.
TEST(StoreHelpersTest, SessionDirNameKeepsTheStoredNamesThatFit) {
  const std::string owner62(62, 'o');
  const std::string owner63(63, 'o');
  struct Case {
    std::string owner;
    std::string name;
    std::string want;
  } cases[] = {
      {"a/b-c", "x-y", "a_b_c-x_y"},
      {":guest", "0007", ":guest-0007"},
      {"user", "", "user-"},
      {"u", "../../etc", "u-.._.._etc"},
      {owner62, "a", owner62 + "-a"},
      {owner63, "", owner63 + "-"},
      {"u", std::string(62, 'n'), "u-" + std::string(62, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + " / " + c.name);
    std::optional<std::string> got = sessionDirName(c.owner, c.name);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(0u, got->find(sessionDirPrefix(c.owner)));
  }
}

// Names that the old form cut at 64 characters: owners that began alike,
// and sessions whose names began alike, shared one directory.
TEST(StoreHelpersTest, SessionDirNameIsUniquePerOwnerAndSessionBeyondTheOldLimit) {
  // 63 characters is the longest owner kept whole. One more gives a prefix of 40 characters, "~",
  // 64 hex digits and "-", 106 in total, so owners ending in "a" and "b" differ only in the
  // digest.
  const std::string common(63, 'u');
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {common + "a", "disc"},
      {common + "b", "disc"},
      {common, "disc"},
      {common + "a", "disc2"},
      {"u", std::string(80, 'n')},
      {"u", std::string(80, 'n') + "x"},
      {std::string(62, 'o'), "abcdef"},
      {std::string(62, 'o'), "abcdeg"},
      {std::string(500, 'x'), "disc"},
      {std::string(500, 'x') + "y", "disc"},
  };
  std::set<std::string> seen;
  for (const auto& [owner, name] : pairs) {
    SCOPED_TRACE(owner.substr(0, 70) + " / " + name);
    std::optional<std::string> got = sessionDirName(owner, name);
    ASSERT_TRUE(got);
    EXPECT_TRUE(seen.insert(*got).second) << *got;
    EXPECT_GT(got->size(), 64u);  // never a name of the old form
    EXPECT_LE(got->size(), 255u);
    EXPECT_EQ(got->find('/'), std::string::npos);
    // The first "-" still separates owner and name.
    EXPECT_EQ(got->find('-'), sessionDirPrefix(owner).size() - 1);
    EXPECT_EQ(0u, got->find(sessionDirPrefix(owner)));
  }
  // An entry the file system would refuse is no name at all.
  EXPECT_FALSE(sessionDirName("u", std::string(300, 'n')));
}

TEST(StoreHelpersTest, MakeDirsCreatesEveryMissingLevelPrivate) {
  testing::TempDir dir;
  // The doubled and the trailing slash must not add a level or stop the walk.
  makeDirs(dir.path() + "/a//b/c/");
  struct stat st;
  ASSERT_EQ(stat(dir.file("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(stat(dir.file("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// 40000 bytes take pieces of 16384, 16384 and 7232; a zero or negative count never enters the
// loop, so nothing is read.
TEST(StoreHelpersTest, SkipInputDropsExactlyNBytesOrStopsAtTheEnd) {
  struct Case {
    size_t dataSize;
    int64_t skip;
    size_t chunk;
    size_t wantConsumed;
  } cases[] = {
      {100000, 40000, 1 << 30, 40000},  // several 16384-byte pieces
      {100000, 40000, 1000, 40000},     // short reads
      {10, 25, 4, 10},                  // input ends first
      {10, 0, 4, 0},
      {10, -5, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip);
    testing::StringByteSource source(std::string(c.dataSize, 'x'), c.chunk);
    skipInput(source, c.skip);
    EXPECT_EQ(source.consumed(), c.wantConsumed);
  }
}

}  // namespace
}  // namespace kelvane
