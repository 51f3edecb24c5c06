/*
 * Runs checkReceipt on receipts built as JSON text and on files in a temporary directory. One test
 * goes through a table of receipts and local files and compares the match count and the exact
 * problem lines; the other expects a ClientError for input that cannot be read.
 */
#include "kelvane-burn/ReceiptCheck.h"

#include <gtest/gtest.h>

#include "base/Sha256.h"
#include "kelvane-burn/ExitStatus.h"
#include "testing/TempDir.h"

namespace kelvane::burn {
namespace {

// The second of each pair is the file's content, from which the checksum is computed here; empty
// content gives a null checksum instead. differs is pasted in as raw JSON, so the caller must
// bring the quotes around each path.
std::string receiptOf(const std::vector<std::pair<std::string, std::string>>& files, bool verified,
                      const std::string& differs = "") {
  std::string text =
      "{\"receipt\": 1, \"volumeID\": \"V\", \"verified\": " + std::string(verified ? "true" : "false") +
      ", \"differs\": [" + differs + "], \"files\": [";
  for (size_t i = 0; i < files.size(); ++i)
    text += (i ? ", " : "") + std::string("{\"path\": \"") + files[i].first +
            "\", \"size\": 1, \"sha256\": " +
            (files[i].second.empty() ? "null" : "\"" + sha256Hex(files[i].second) + "\"") + "}";
  return text + "]}";
}

TEST(ReceiptCheckTest, EachKindOfDifferenceIsNamed) {
  testing::TempDir dir;
  testing::writeFile(dir.file("a"), "alpha");
  testing::writeFile(dir.file("b"), "beta");
  struct Case {
    const char* name;
    std::string receipt;
    std::vector<std::pair<std::string, std::string>> local;
    std::vector<std::string> problems;
    int matched;
  } cases[] = {
      {"all match",
       receiptOf({{"x/a", "alpha"}, {"b", "beta"}}, true),
       {{"x/a", dir.file("a")}, {"b", dir.file("b")}},
       {},
       2},
      {"local file changed",
       receiptOf({{"x/a", "ALPHA"}}, true),
       {{"x/a", dir.file("a")}},
       {"differs from the local file: x/a (" + dir.file("a") + ")"},
       0},
      {"not on the disc",
       receiptOf({}, true),
       {{"a", dir.file("a")}},
       {"not on the disc: a (" + dir.file("a") + ")"},
       0},
      {"extra on the disc",
       receiptOf({{"a", "alpha"}, {"z", "zeta"}}, true),
       {{"a", dir.file("a")}},
       {"not among the local files: z"},
       1},
      {"no checksum",
       receiptOf({{"a", ""}}, true),
       {{"a", dir.file("a")}},
       {"no checksum in the receipt: a"},
       0},
      {"differs on the disc",
       receiptOf({{"a", "alpha"}}, false, "\"a\""),
       {{"a", dir.file("a")}},
       {"differs on the disc: a"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiptCheck check = checkReceipt(c.receipt, c.local);
    EXPECT_EQ(check.problems, c.problems);
    EXPECT_EQ(check.matched, c.matched);
    // ok() depends on the problems alone: a receipt with verified true still fails it when a
    // problem is listed.
    EXPECT_EQ(check.ok(), c.problems.empty());
    EXPECT_EQ(check.volumeID, "V");
  }
}

TEST(ReceiptCheckTest, UnreadableReceiptOrLocalFileIsALocalError) {
  testing::TempDir dir;
  // The first text fails in the parser, the second lacks both required keys, and the third is a
  // well-formed receipt with a checksum for its path, so the check gets as far as opening the
  // local file, which was never created.
  for (const std::string& receipt :
       {std::string("not json"), std::string("{\"other\": 1}"), receiptOf({{"gone", "x"}}, true)}) {
    SCOPED_TRACE(receipt);
    try {
      checkReceipt(receipt, {{"gone", dir.file("gone")}});
      ADD_FAILURE() << "no error";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.status, ExitStatus::kLocalError);
    }
  }
}

}  // namespace
}  // namespace kelvane::burn
