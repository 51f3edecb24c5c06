/*
 * Checks that sums survive the way through a file, that malformed lines are dropped without losing
 * good ones, and that removal stops at the edge of a path.
 */
#include "store/FileSums.h"

#include <gtest/gtest.h>

#include "testing/TempDir.h"

namespace kelvane {
namespace {

const std::string kA(64, 'a');
const std::string kB(64, 'b');

TEST(FileSumsTest, FileKeepsEveryPathAndKindThroughStrangeNames) {
  FileSums sums;
  sums.set("track001/plain.txt", {kA, 12, false});
  // A blank must not end the path, and the backslash and line feed come back only if escaping and
  // unescaping agree.
  sums.set("track001/with blank and\\back\nline", {kB, 0, true});
  sums.set("track001/broken", {"", 7, false});
  testing::TempDir dir;
  ASSERT_TRUE(sums.write(dir.path()));
  FileSums again = FileSums::read(dir.path());
  ASSERT_EQ(again.all().size(), 3u);
  for (const auto& [path, sum] : sums.all()) {
    SCOPED_TRACE(path);
    const FileSum* read = again.find(path);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->sha256, sum.sha256);
    EXPECT_EQ(read->size, sum.size);
    EXPECT_EQ(read->linked, sum.linked);
  }
  EXPECT_TRUE(FileSums::read(dir.file("missing")).all().empty());
}

TEST(FileSumsTest, LinesThatDoNotFitAreSkipped) {
  const std::string good = kA + " 5 F ok\n";
  // Each bad line breaks one rule; the first has a digest of 63 digits.
  FileSums sums = FileSums::parse("# comment\n" + good + kA.substr(1) + " 5 F short digest\n" + kA +
                                  " x F bad size\n" + kA + " 5 Z bad kind\n" + kA + " -1 F negative\n" +
                                  std::string(64, 'G') + " 5 F not hex\n" + "\n");
  ASSERT_EQ(sums.all().size(), 1u);
  EXPECT_EQ(sums.all().begin()->first, "ok");
}

TEST(FileSumsTest, RemovalTakesThePathAndWhatIsBelowItOnly) {
  FileSums sums;
  // "t/a-b" and "t/a.txt" sort between "t/a" and "t/a/x", so a removal that stopped at the first
  // sibling would leave "t/a/x" behind.
  for (const char* path : {"t/a", "t/a/x", "t/a/y/z", "t/a.txt", "t/a-b", "t/ab", "t/b"})
    sums.set(path, {kA, 1, false});
  sums.removeUnder("t/a");
  std::vector<std::string> left;
  for (const auto& [path, sum] : sums.all()) left.push_back(path);
  EXPECT_EQ(left, (std::vector<std::string>{"t/a-b", "t/a.txt", "t/ab", "t/b"}));
}

}  // namespace
}  // namespace kelvane
