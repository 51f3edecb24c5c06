/*
 * Checks the scrape by parsing it back and looking up values by name and labels, so most
 * expectations do not depend on the order of lines. The first test runs the sample figures through
 * the whole text, the second feeds labelValue() directly, and the third sets a configuration error
 * on the same figures to see the rest disappear.
 */
#include "web/Metrics.h"

#include <gtest/gtest.h>

#include "testing/ExpositionParser.h"
#include "testing/SampleFigures.h"
#include "web/Status.h"

namespace kelvane {
namespace {

using testing::metricValue;
using testing::parseExposition;

TEST(MetricsTest, ScrapeFollowsTheFormatAndHoldsTheFigures) {
  const std::string text = Metrics::exposition(testing::sampleFigures());
  const auto families = parseExposition(text);
  for (const auto& [name, family] : families) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name.rfind("kelvane_", 0), 0u);
    EXPECT_FALSE(family.help.empty());
    EXPECT_NE(family.type, "untyped");
    if (family.type == "counter") {
      // The prefix "kelvane_" already has eight characters; for a name shorter than six the
      // subtraction would wrap round and substr() would throw.
      EXPECT_EQ(name.substr(name.size() - 6), "_total");
    }
  }
  struct Case {
    std::string name;
    std::map<std::string, std::string> labels;
    double value;
  };
  // Labels are compared unescaped: the type of writer 1 holds real quotes, a backslash and a line
  // feed. Writer 2 is looked up without its type, so a case may name just some of the labels.
  // Sizes are written as products to show the conversion to bytes, 800 MB being 838860800.
  const Case cases[] = {
      {"kelvane_configuration_error", {}, 0},
      {"kelvane_writer_state", {{"writer", "1"}, {"type", "SIM \"CD-R\" \\ 52x\n\xEF\xBF\xBD"}}, 4},
      {"kelvane_writer_state", {{"writer", "2"}}, 1},
      {"kelvane_writer_percent", {{"writer", "1"}}, 42},
      {"kelvane_writer_fifo_percent", {{"writer", "1"}}, 97},
      {"kelvane_writer_reservation_seconds_left", {{"writer", "2"}}, 90},
      {"kelvane_writer_rate_percent_per_second", {{"writer", "1"}}, 1.25},
      {"kelvane_writer_free_in_seconds", {{"writer", "1"}}, 46},
      {"kelvane_writer_owner_info", {{"writer", "1"}, {"connection", "3"}, {"owner", "alice@10.0.0.7"}}, 1},
      {"kelvane_reader_state", {{"reader", "1"}}, 0},
      {"kelvane_connections_open", {}, 4},
      {"kelvane_connections_max", {}, 10},
      {"kelvane_sessions_open", {}, 2},
      {"kelvane_session_slots", {}, 5},
      {"kelvane_store_used_bytes", {}, 2048.0 * 1024},
      {"kelvane_store_limit_bytes", {}, 1600.0 * 1024 * 1024},
      {"kelvane_store_project_limit_bytes", {}, 800.0 * 1024 * 1024},
      {"kelvane_sessions_written_total", {}, 1},
      {"kelvane_sessions_written_all_time", {}, 26},
      {"kelvane_written_mbytes_total", {}, 700},
      {"kelvane_written_mbytes_all_time", {}, 18200},
      {"kelvane_writer_queue_waiting", {}, 2},
      {"kelvane_writer_queue_wait_seconds", {{"rank", "2"}, {"connection", "6"}}, 646},
      {"kelvane_job_seconds_estimate", {}, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact comparison of doubles works because the expected values are whole numbers or 1.25,
    // which survive printing with three decimals unchanged.
    EXPECT_EQ(metricValue(families, c.name, c.labels), c.value);
  }
  // The reserved writer's holder is known by connection only: no name was given.
  EXPECT_NE(text.find("kelvane_writer_owner_info{writer=\"2\",connection=\"4\"} 1\n"), std::string::npos)
      << text;
}

TEST(MetricsTest, LabelValuesAreEscaped) {
  struct Case {
    std::string in, out;
  };
  // Carriage return and tab become blanks, only the line feed is escaped. The lone byte F6 is not
  // valid UTF-8 and comes out as the three bytes of U+FFFD.
  const Case cases[] = {
      {"plain", "plain"}, {"a\"b", "a\\\"b"},   {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},  {"a\rb\tc", "a b c"}, {"K\xF6ln", "K\xEF\xBF\xBDln"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Metrics::labelValue(c.in), c.out);
  }
}

TEST(MetricsTest, AStandingConfigurationErrorIsAllThereIs) {
  StatusFigures f = testing::sampleFigures();
  // The quotes and the final backslash must survive both the fragment and the label escaping, and
  // the advice must not end up in the message.
  f.configurationError = Status::errorFragment("cdrecord \"x\" not found\\", "advice");
  const auto families = parseExposition(Metrics::exposition(f));
  EXPECT_EQ(metricValue(families, "kelvane_configuration_error"), 1);
  EXPECT_EQ(
      metricValue(families, "kelvane_configuration_error_info", {{"message", "cdrecord \"x\" not found\\"}}),
      1);
  // The sample figures still carry their writers here, so the family is missing because of the
  // early return and not for want of data.
  EXPECT_EQ(families.count("kelvane_writer_state"), 0u);
}

}  // namespace
}  // namespace kelvane
