// The strict readers the machine-readable status is checked with must
// themselves refuse what the formats forbid, or those checks prove nothing.
#include <gtest/gtest.h>

#include "testing/ExpositionParser.h"
#include "testing/JsonParser.h"

namespace kelvane::testing {
namespace {

TEST(StrictParsersTest, JsonReaderRefusesWhatTheFormatForbids) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"{\"a\":[1,-0.5,2e3,true,false,null,\"\\u00e4\\ud83d\\ude00\"]}", true},
      {" [ ] \n", true},
      {"{\"a\":1,}", false},  // trailing comma
      {"[1,]", false},
      {"[01]", false},  // leading zero
      {"[1.]", false},
      {"[.5]", false},
      {"['a']", false},
      {"[\"a\tb\"]", false},     // bare control character
      {"[\"\\x41\"]", false},    // unknown escape
      {"[\"\\ud800\"]", false},  // lone surrogate
      {"[\"\xC3\"]", false},     // cut UTF-8
      {"[\"\xFF\"]", false},
      {"{\"a\":1,\"a\":2}", false},  // a name twice
      {"{\"a\":1} x", false},        // text after the value
      {"[NaN]", false},
      {"", false},
      {"{\"a\" 1}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bool parsed = true;
    try {
      parseJson(c.text);
    } catch (const std::runtime_error&) {
      parsed = false;
    }
    EXPECT_EQ(parsed, c.valid);
  }
}

TEST(StrictParsersTest, ExpositionReaderRefusesWhatTheFormatForbids) {
  const std::string good =
      "# HELP a_total Things.\n# TYPE a_total counter\na_total 3\n"
      "# HELP b A \\\\ help\\nline.\n# TYPE b gauge\nb{x=\"q\\\"\\\\\\n\",y=\"\"} -1.5\nb{x=\"2\"} +Inf\n"
      "\n# a comment\n";
  auto families = parseExposition(good);
  EXPECT_EQ(families["a_total"].type, "counter");
  EXPECT_EQ(families["b"].help, "A \\ help\nline.");
  EXPECT_EQ(families["b"].samples.at(0).labels.at("x"), "q\"\\\n");
  EXPECT_EQ(metricValue(families, "b", {{"x", "q\"\\\n"}}), -1.5);

  const std::string bad[] = {
      "a 1",                     // no line end
      "1a 1\n",                  // bad metric name
      "a{1x=\"v\"} 1\n",         // bad label name
      "a{__x=\"v\"} 1\n",        // reserved label name
      "a{x=\"v\\t\"} 1\n",       // unknown escape
      "a{x=\"v} 1\n",            // unterminated value
      "a{x=\"v\",x=\"w\"} 1\n",  // a label twice
      "a 1\na 2\n",              // the same series twice
      "a one\n",                 // not a number
      "a 0x10\n",
      "# TYPE a gauge\n# TYPE a gauge\na 1\n",  // second TYPE
      "a 1\n# TYPE a gauge\n",                  // TYPE after samples
      "# TYPE a meter\na 1\n",                  // unknown type
      "a{x=\"1\"} 1\nb 1\na{x=\"2\"} 1\n",      // family not together
      "# TYPE c counter\nc -1\n",               // negative counter
      "a  1 x\n",                               // bad time stamp
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parseExposition(text), std::runtime_error);
  }
}

}  // namespace
}  // namespace kelvane::testing
