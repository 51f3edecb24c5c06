/*
 * Checks the table of disc kinds from both sides: the fixed values of each row with the lookups
 * that lead to it, and the drive reports that must end at a row or at none. The expected figures
 * are written out again here, so a changed table entry fails until this copy is changed too.
 */
#include "engine/Media.h"

#include <gtest/gtest.h>

#include <set>

namespace kelvane {
namespace {

TEST(MediaTest, EveryKindHasItsOwnWordValueAndCapacity) {
  struct Case {
    const char* word;
    int value;
    bool growisofs, sequential;
    long blocks;
    const char* capacity;
  } cases[] = {
      // The older protocol's three keep their values and their tools.
      {"CD-R", 0, false, true, 0, ""},
      {"DVD+RW", 2, true, false, 2295104, "4.7 GB"},
      {"DVD+R", 3, false, true, 2295104, "4.7 GB"},
      {"DVD-R", 4, true, true, 2298496, "4.7 GB"},
      {"DVD-RW", 5, true, false, 2298496, "4.7 GB"},
      {"DVD+R-DL", 6, true, true, 4173824, "8.5 GB"},
      {"BD-R", 7, true, true, 12219392, "25 GB"},
      {"BD-R-DL", 8, true, true, 24438784, "50 GB"},
      {"BD-RE", 9, true, false, 12219392, "25 GB"},
  };
  std::set<int> values;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const MediumKind* k = Media::byWord(c.word);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->value, c.value);
    EXPECT_EQ(k->growisofs, c.growisofs);
    EXPECT_EQ(k->sequential, c.sequential);
    EXPECT_EQ(k->blocks, c.blocks);
    // A CD has 0 blocks in the table and so no capacity text worth checking.
    if (c.blocks > 0) {
      EXPECT_EQ(Media::capacityText(*k), c.capacity);
    }
    // Compares addresses: both lookups must return the same table entry, not an equal copy.
    EXPECT_EQ(&Media::byValue(c.value), k);
    values.insert(k->value);
  }
  // Fails when two kinds share a value, and also when the table gains a kind that has no row
  // above.
  EXPECT_EQ(values.size(), Media::kinds().size());
  // Any other word is the CD path.
  EXPECT_EQ(Media::byWord("CD-RW"), nullptr);
  EXPECT_EQ(Media::byWord("bd-r"), nullptr);
  // No kind has the value 1, so the lookup falls back to the first entry.
  EXPECT_STREQ(Media::byValue(1).word, "CD-R");
}

TEST(MediaTest, TheDrivesOwnReportNamesTheKind) {
  struct Case {
    const char* report;
    const char* word;  // nullptr: no kind of the table
  } cases[] = {
      {"DVD-R sequential recording", "DVD-R"},
      {"DVD-RW restricted overwrite", "DVD-RW"},
      {"DVD+R", "DVD+R"},
      {"DVD+RW", "DVD+RW"},
      {"DVD+R/DL", "DVD+R-DL"},
      {"DVD+R DL", "DVD+R-DL"},
      {"BD-R sequential recording", "BD-R"},
      {"BD-R DL", "BD-R-DL"},
      {"  BD-RE", "BD-RE"},
      {"DVD+R Double Layer", "DVD+R-DL"},
      {"DVD-RW Restricted Overwrite", "DVD-RW"},
      {"BD-R SRM", "BD-R"},
      {"CD-R", "CD-R"},
      {"DVD-R Dual Layer Sequential", nullptr},
      {"DVD-RAM", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    // The dual layer DVD-R becomes "DVD-R-DL", which the table lacks; it must give nullptr and not
    // pass as a single layer DVD-R.
    const MediumKind* k = Media::byReport(c.report);
    if (c.word == nullptr) {
      EXPECT_EQ(k, nullptr);
    } else {
      ASSERT_NE(k, nullptr);
      EXPECT_STREQ(k->word, c.word);
    }
  }
}

}  // namespace
}  // namespace kelvane
