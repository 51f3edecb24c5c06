#include "kelvane-burn/ArgumentEscape.h"

#include <gtest/gtest.h>

#include "base/Exception.h"
#include "server/ArgumentCodec.h"

namespace kelvane::burn {
namespace {

TEST(ArgumentEscapeTest, EscapesEverythingButPrintableAscii) {
  struct Case {
    const char* text;
    NameEncoding encoding;
    const char* expected;
  } cases[] = {
      {"plain-name_1.txt", NameEncoding::Bytes, "plain-name_1.txt"},
      {"a b", NameEncoding::Bytes, "a%20b"},
      {"100%", NameEncoding::Bytes, "100%25"},
      {"tab\there\n", NameEncoding::Bytes, "tab%09here%0A"},
      {"del\x7f", NameEncoding::Bytes, "del%7F"},
      {"caf\xc3\xa9", NameEncoding::Bytes, "caf%C3%A9"},
      {"caf\xc3\xa9", NameEncoding::Unicode, "caf%E9"},
      {"\xe2\x82\xac 5", NameEncoding::Unicode, "%u20AC%205"},
      {"\xe6\x97\xa5\xe6\x9c\xac", NameEncoding::Unicode, "%u65E5%u672C"},
      // Not UTF-8 (a Latin-1 name): each byte stands for its own code.
      {"\xe9t\xe9", NameEncoding::Unicode, "%E9t%E9"},
      {"\xf0\x9f\x8e\xb5", NameEncoding::Bytes, "%F0%9F%8E%B5"},
  };
  for (const Case& c : cases) {
    // Names the failing text in the report, because all cases share one EXPECT line.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, escapeArgument(c.text, c.encoding));
  }
}

// What the server decodes is what was escaped, byte for byte, when the
// encoding fits the server's useUTF8 setting.
TEST(ArgumentEscapeTest, ServerDecodesTheNameBack) {
  const char* names[] = {
      "My Disc", "50% off",  "a/b c/d.txt", "caf\xc3\xa9 cr\xc3\xa8me", "\xe2\x82\xac and \xe6\x97\xa5",
      "x\x01y",  "%u0041%41"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name, decodeArgument(escapeArgument(name, NameEncoding::Bytes), 4, false));
    EXPECT_EQ(name, decodeArgument(escapeArgument(name, NameEncoding::Unicode), 4, true));
  }
  // A character beyond U+FFFF: only the byte form can carry it.
  const std::string note = "\xf0\x9f\x8e\xb5 note";
  EXPECT_EQ(note, decodeArgument(escapeArgument(note, NameEncoding::Bytes), 4, false));
  EXPECT_THROW(escapeArgument(note, NameEncoding::Unicode), Exception);
  EXPECT_THROW(escapeArgument("", NameEncoding::Bytes), Exception);
}

TEST(ArgumentEscapeTest, ListingNamesAreDecodedForDisplay) {
  const char* names[] = {"plain",
                         "two words",
                         "100%",
                         "caf\xc3\xa9",
                         "\xe2\x82\xac",
                         "\xe6\x97\xa5\xe6\x9c\xac.txt",
                         "Urlaub \xf0\x9f\x98\x80.jpg"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name, unescapeName(escapeName(name)));
  }
  EXPECT_EQ("broken%zz and %u12", unescapeName("broken%zz%20and%20%u12"));
  // Codes that only look like the start of a four-byte character.
  EXPECT_EQ(
      "\xc3\xb0"
      "a",
      unescapeName("%F0a"));
  EXPECT_EQ("\xc3\xb0\xc2\x9f", unescapeName("%F0%9F"));
}

}  // namespace
}  // namespace kelvane::burn
