#include "store/StoreHelpers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/StringByteSource.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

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

TEST(StoreHelpersTest, SessionDirNameMapsSeparatorsAndLimitsLength) {
  const std::string owner70(70, 'o');
  const std::string owner62(62, 'o');
  struct Case {
    std::string owner;
    std::string name;
    std::string want;
  } cases[] = {
      {"a/b-c", "x-y", "a_b_c-x_y"},
      {":guest", "0007", ":guest-0007"},
      {"user", "", "user-"},
      {"u", "../../etc", "u-.._.._etc"},
      {owner70, "name", std::string(63, 'o') + "-"},
      {owner62, "abcdef", owner62 + "-a"},
      {"u", std::string(80, 'n'), "u-" + std::string(62, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + " / " + c.name);
    std::string got = sessionDirName(c.owner, c.name);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 64u);
    EXPECT_EQ(got.find('/'), std::string::npos);
  }
}

TEST(StoreHelpersTest, MakeDirsCreatesEveryMissingLevelPrivate) {
  testing::TempDir dir;
  makeDirs(dir.path() + "/a//b/c/");
  struct stat st;
  ASSERT_EQ(stat(dir.file("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(stat(dir.file("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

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
