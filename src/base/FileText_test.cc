/*
 * Checks readFileText against files written into a temporary directory, comparing the bytes
 * exactly and telling an empty file apart from a missing one.
 */
#include "base/FileText.h"

#include <gtest/gtest.h>

#include "testing/TempDir.h"

namespace kelvane {
namespace {

TEST(FileTextTest, ReadsTheWholeFileOrNothing) {
  testing::TempDir dir;
  // Larger than two 8192-byte pieces, so the read loop has to append three times.
  const std::string big(20000, 'x');
  // The explicit length keeps the bytes after the embedded NUL.
  const std::string binary("a\0b\r\n\xff", 6);
  testing::writeFile(dir.file("empty"), "");
  testing::writeFile(dir.file("big"), big);
  testing::writeFile(dir.file("binary"), binary);
  struct Case {
    const char* name;
    std::optional<std::string> expected;
  } cases[] = {
      {"empty", std::string()},
      {"big", big},
      {"binary", binary},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readFileText(dir.file(c.name)), c.expected);
  }
  EXPECT_EQ(readFileText(dir.path()), std::nullopt) << "a directory is no file";
}

}  // namespace
}  // namespace kelvane
