/*
 * Checks the UTF-8 helpers against hand-written byte strings: what counts as valid, how text
 * passes to and from Latin-1, and where a cut may fall.
 */
#include "base/Utf8Text.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(Utf8TextTest, TellsUTF8FromOtherBytes) {
  // Some literals are split because a hex escape takes in every hex digit after it: the "be" of
  // "berblick" would join \x9C.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\x9C"
       "berblick",
       true},
      {"\xE6\x97\xA5", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xDC"
       "berblick",
       false},                      // Latin-1
      {"\xC3", false},              // cut short
      {"\xC0\x80", false},          // overlong
      {"\xE0\x80\x80", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate half
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.valid, isValidUTF8(c.text)) << c.text;
}

TEST(Utf8TextTest, LatinOneIsReadWhereUTF8IsNot) {
  EXPECT_EQ("K\xC3\xB6ln", asUTF8("K\xF6ln"));
  EXPECT_EQ("K\xC3\xB6ln", asUTF8("K\xC3\xB6ln"));
  // One stray byte makes the whole name Latin-1: its other bytes too.
  EXPECT_EQ("\xC3\x83\xC2\xA9\xC3\xA9", asUTF8("\xC3\xA9\xE9"));
  EXPECT_EQ(std::optional<std::string>("K\xF6ln"), utf8ToLatin1("K\xC3\xB6ln"));
  // C5 82 is U+0142, valid UTF-8 but beyond the one byte Latin-1 has.
  EXPECT_EQ(std::nullopt, utf8ToLatin1("\xC5\x82"));
  EXPECT_EQ(std::nullopt, utf8ToLatin1("\xF6"));
  EXPECT_EQ(std::u32string({U'K', 0xF6, U'l', 0x1F600}), codePoints("K\xC3\xB6l\xF0\x9F\x98\x80"));
}

TEST(Utf8TextTest, CutsBetweenCharacters) {
  // The first eight bytes are "Urlaub K" and the next character fills indexes 8 and 9, so a limit
  // of 9 splits it and 10 does not.
  EXPECT_EQ("Urlaub K", cutUTF8("Urlaub K\xC3\xB6ln", 9));
  EXPECT_EQ("Urlaub K\xC3\xB6", cutUTF8("Urlaub K\xC3\xB6ln", 10));
  EXPECT_EQ("", cutUTF8("\xF0\x9F\x98\x80", 3));
  EXPECT_EQ("abc", cutUTF8("abc", 32));
  EXPECT_EQ("K\xF6", cutUTF8("K\xF6ln", 2));  // no UTF-8: bytes
}

}  // namespace
}  // namespace kelvane
