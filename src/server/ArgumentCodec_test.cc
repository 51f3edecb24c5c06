#include "server/ArgumentCodec.h"

#include <gtest/gtest.h>

#include "base/Exception.h"

namespace kelvane {
namespace {

TEST(ArgumentCodecTest, DecodesArgumentsByProtocolVersion) {
  struct Case {
    const char* word;
    int protocol;
    bool utf8;
    std::string expected;
  } cases[] = {
      // Protocol 3 and lower: backslash escapes.
      {"a\\_b", 3, false, "a b"},
      {"a\\\\b", 1, false, "a\\b"},
      {"a\\%b", 3, false, "a%b"},
      {"end\\", 3, false, "end"},
      {"a%20b", 3, false, "a%20b"},
      // Protocol 4 and higher: percent escapes.
      {"a%20b", 4, false, "a b"},
      {"a\\_b", 4, false, "a\\_b"},
      {"%41%6a", 4, false, "Aj"},
      {"%u0041", 4, false, "A"},
      {"%e9", 4, false, "\xE9"},
      {"%e9", 4, true, "\xC3\xA9"},
      {"%u00E9", 4, true, "\xC3\xA9"},
      {"%u20AC", 4, true, "\xE2\x82\xAC"},
      {"%u20ac", 4, false, "_"},
      {"%u07FF", 4, true, "\xDF\xBF"},
      {"%u0800", 4, true, "\xE0\xA0\x80"},
      // Surrogate halves have no UTF-8 form.
      {"a%uD800b", 4, true, "a_b"},
      {"%uDFFF", 4, true, "_"},
      {"%uD7FF%uE000", 4, true, "\xED\x9F\xBF\xEE\x80\x80"},
      {"%00x", 4, false, "_x"},
      {"%0A", 4, false, "\n"},
      {"%zzq", 4, false, "_zq"},     // "%" and the next character
      {"%4", 4, false, "_"},         // one digit only
      {"%uzz12", 4, false, "_z12"},  // "%u" and the next character
      {"%u12", 4, false, "_2"},
      {"ab%", 4, false, "ab"},
      {"ab%u", 4, false, "ab"},
      {"100%25", 5, false, "100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " protocol " + std::to_string(c.protocol));
    EXPECT_EQ(c.expected, decodeArgument(c.word, c.protocol, c.utf8));
  }
}

TEST(ArgumentCodecTest, EscapesNamesForListings) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"tab\there", "tab%09here"},
      {"\x7F", "%7F"},
      {"\xC3\xA9t\xC3\xA9", "%E9t%E9"},  // two-byte UTF-8 below 256
      {"\xC4\x80", "%u0100"},            // two-byte UTF-8 above 255
      {"\xE2\x82\xAC", "%u20AC"},        // euro sign: one character
      {"\xE1\x80\x80", "%u1000"},
      {"\xE0\xA0\x80", "%u0800"},
      {"\xE0\x80\x80", "%E0%80%80"},  // overlong: separate bytes
      {"\xC3", "%C3"},                // truncated sequence
      {"\xC3x", "%C3x"},
      {"\xE2\x82", "%E2%82"},
      {"\xC0\xAF", "%C0%AF"},  // C0 and C1 never lead
      {"\xFF", "%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.expected, escapeName(c.name));
  }
}

// This holds only with useUTF8 on. C3 A9 is escaped as "%E9", which decodes back to C3 A9 here but
// to the single byte E9 without it.
TEST(ArgumentCodecTest, EscapedNamesDecodeBackWithUTF8) {
  for (std::string name : {"a b%c", "\xE2\x82\xAC uro", "\xC3\xA9t\xC3\xA9"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name, decodeArgument(escapeName(name), 4, true));
  }
}

TEST(ArgumentCodecTest, CheckNameRefusesParentComponents) {
  struct Case {
    const char* name;
    bool confined;
  } cases[] = {
      {"..", false},  {"../x", false}, {"a/../b", false}, {"a/..", false}, {"a//..//b", false},
      {"/..", false}, {"...", true},   {"a/.../b", true}, {"..a", true},   {"a..", true},
      {"a/b", true},  {"", true},      {".", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.confined, nameIsConfined(c.name));
    if (c.confined) {
      EXPECT_NO_THROW(checkName(c.name));
    } else {
      try {
        checkName(c.name);
        ADD_FAILURE() << "not refused";
      } catch (const Exception& e) {
        EXPECT_EQ("file name contains /../", e.message());
      }
    }
  }
}

// "../../etc" shows that dots may stay once the slashes are gone: ".._.._etc" is an ordinary entry
// name. Only a whole result of "." or ".." is replaced.
TEST(ArgumentCodecTest, PathComponentStaysOneEntry) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"Linux-1000-anna", "Linux-1000-anna"},
      {"../../etc", ".._.._etc"},
      {"a/b", "a_b"},
      {"..", "__"},
      {".", "_"},
      {"", "_"},
      {"/", "_"},
      {"...", "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = pathComponent(c.name);
    EXPECT_EQ(c.expected, out);
    // Checked apart from the expected text, so a row added with a "/" in its expected value fails
    // too.
    EXPECT_EQ(std::string::npos, out.find('/'));
  }
}

TEST(ArgumentCodecTest, LeadingDecimalReadsLikeScanfButRefusesOverflow) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only in rows with ok true; the 0 in the refused rows is a filler.
    int64_t value;
  } cases[] = {
      {"10", true, 10},
      {"  +7", true, 7},
      {"-12", true, -12},
      {"40abc", true, 40},  // the rest is ignored, as "%d" did
      {"007", true, 7},
      {"4294967301", true, 4294967301LL},  // "%d" made this 5
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"-", false, 0},
      {"+ 5", false, 0},
  };
  // INT64_MAX and INT64_MIN are accepted while 9223372036854775808 is refused: it fits as the
  // negative running value but has no positive counterpart. "+ 5" fails because a digit must
  // follow the sign directly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t value = 0;
    EXPECT_EQ(c.ok, leadingDecimal(c.text, value));
    if (c.ok) {
      EXPECT_EQ(c.value, value);
    }
  }
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// Every name arrives as UTF-8, whatever the client and its setting: what
// useUTF8 off makes of a code from 128 to 255 (Latin-1) is converted, the
// bytes of a UTF-8 name sent one by one stay as they are.
TEST(ArgumentCodecTest, NamesAreDecodedIntoUTF8) {
  struct Case {
    const char* word;
    int protocol;
    bool utf8;
    std::string expected;
  } cases[] = {
      {"%DCberblick", 4, false,
       "\xC3\x9C"
       "berblick"},  // Latin-1 code
      {"%DCberblick", 4, true,
       "\xC3\x9C"
       "berblick"},
      {"%C3%9Cberblick", 4, false,
       "\xC3\x9C"
       "berblick"},  // UTF-8 bytes
      {"%u00DCberblick", 4, true,
       "\xC3\x9C"
       "berblick"},
      {"%u0142%F3d%u017A", 4, true,
       "\xC5\x82\xC3\xB3"
       "d\xC5\xBA"},
      {"%F0%9F%98%80", 4, false, "\xF0\x9F\x98\x80"},  // beyond the BMP
      {"Caf\xE9", 4, false, "Caf\xC3\xA9"},            // a raw Latin-1 byte
      {"Caf\xE9", 4, true, "Caf\xC3\xA9"},
      {"Caf\xC3\xA9", 3, false, "Caf\xC3\xA9"},  // raw UTF-8, protocol 3
      {"K\\\xF6ln", 3, false, "K\xC3\xB6ln"},
      {"%u65E5", 4, false, "_"},  // off: "_" as ever
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(c.expected, decodeName(c.word, c.protocol, c.utf8));
  }
}

// The web API's connections send names byte by byte and get them back so.
TEST(ArgumentCodecTest, EscapedBytesDecodeBackWithUTF8Off) {
  for (std::string name : {"a b%c",
                           "\xC3\x9C"
                           "berblick 2026.txt",
                           "\xF0\x9F\x98\x80 x", "\x01\x7F"}) {
    SCOPED_TRACE(name);
    const std::string escaped = escapeBytes(name);
    EXPECT_EQ(std::string::npos, escaped.find_first_of(" \x01\x7F\x80\xC3\xF0")) << escaped;
    EXPECT_EQ(name, decodeArgument(escaped, 4, false));
    EXPECT_EQ(name, decodeName(escaped, 4, false));
  }
}

}  // namespace
}  // namespace kelvane
