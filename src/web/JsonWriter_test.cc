/*
 * Checks the writer's exact output and then parses it back, so both the spelling and the meaning
 * are covered. The first test runs a table of strings through quoted(); the second builds one
 * document with nested and empty containers and the number forms.
 */
#include "web/JsonWriter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/JsonParser.h"

namespace kelvane {
namespace {

TEST(JsonWriterTest, StringsAreEscapedAndAlwaysValidUTF8) {
  struct Case {
    const char* name;
    std::string in;
    std::string literal;  // what the writer must produce
    std::string decoded;  // what a reader gets back
  };
  // Broken input gets one U+FFFD per refused byte, so the four bytes above U+10FFFF give four. The
  // line separator strings are split before "b" because a hex escape would otherwise take that
  // letter as a further digit.
  const Case cases[] = {
      {"plain", "abc", "\"abc\"", "abc"},
      {"quote and backslash", "say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\"", "say \"hi\" \\o/"},
      {"short escapes", "a\nb\tc\rd\be\ff", "\"a\\nb\\tc\\rd\\be\\ff\"", "a\nb\tc\rd\be\ff"},
      {"other control characters", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\"",
       "\x01\x1f\x7f"},
      {"NUL", std::string("a\0b", 3), "\"a\\u0000b\"", std::string("a\0b", 3)},
      {"UTF-8 kept", "K\xC3\xB6ln \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"K\xC3\xB6ln \xE2\x82\xAC \xF0\x9F\x98\x80\"", "K\xC3\xB6ln \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"Latin-1 byte", "K\xF6ln", "\"K\xEF\xBF\xBDln\"", "K\xEF\xBF\xBDln"},
      {"truncated sequence at the end", "ab\xE2\x82", "\"ab\xEF\xBF\xBD\xEF\xBF\xBD\"",
       "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong form", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate half", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"line separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "\"a\\u2028b\\u2029\"",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonWriter::quoted(c.in), c.literal);
    // The decoded text differs from the input just where bytes were replaced; the escapes
    // themselves must come back unchanged.
    testing::JsonValue back = testing::parseJson(JsonWriter::quoted(c.in));
    EXPECT_EQ(back.text, c.decoded);
  }
}

TEST(JsonWriterTest, ContainersGetTheirCommasAndNumbersTheirForm) {
  JsonWriter j;
  j.beginObject();
  j.key("a").value(1);
  // The empty object inside the array and the member after it show that closing a container
  // returns to the comma state of the one around it.
  j.key("list").beginArray().value(true).null().value("x").beginObject().endObject().endArray();
  j.key("empty").beginArray().endArray();
  j.key("half").value(12.5);
  j.key("third").value(1.0 / 3);
  j.key("whole").value(3.0);
  j.key("ten").value(100.0);  // the whole number's own zeros stay
  // Rounds to "-0.000" and must come out without the sign.
  j.key("tiny").value(-0.0001);
  j.key("nan").value(std::nan(""));
  // 2 to the 40th is beyond 32 bits, so it shows that the value isn't narrowed on the way.
  j.key("big").value(int64_t{1} << 40);
  j.key("negative").value(-7);
  j.endObject();
  EXPECT_EQ(j.text(),
            "{\"a\":1,\"list\":[true,null,\"x\",{}],\"empty\":[],\"half\":12.5,"
            "\"third\":0.333,\"whole\":3,\"ten\":100,\"tiny\":0,\"nan\":null,\"big\":1099511627776,"
            "\"negative\":-7}");
  testing::JsonValue v = testing::parseJson(j.text());
  EXPECT_EQ(v["list"].size(), 4u);
  // A power of two is exact in a double, so comparing for equality is sound.
  EXPECT_EQ(v["big"].number, 1099511627776.0);
}

}  // namespace
}  // namespace kelvane
