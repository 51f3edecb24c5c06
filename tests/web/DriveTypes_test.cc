// A drive's type text as the bus scan gives it is padded with blanks
// ("CD-ROM VR-52    "); the status page, /status.json and the metric labels
// show it without them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/Daemon.h"
#include "testing/ExpositionParser.h"
#include "testing/JsonParser.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

std::string get(const Daemon& daemon, const std::string& uri) {
  WebAnswer answer = webGet(daemon.port(), uri, "Host: 127.0.0.1\r\n");
  EXPECT_EQ(answer.status, 200) << uri << "\n" << answer.header;
  return answer.body;
}

TEST(DriveTypesTest, ShownWithoutTheirPadding) {
  Daemon daemon;
  // The simulated reader's model field, as the scan pads it to 16 bytes.
  const std::string reader = "CD-ROM VR-52";

  std::string raw = get(daemon, "/status.json");
  JsonValue doc = parseJson(raw);
  ASSERT_GE(doc["readers"].size(), 1u) << raw;
  EXPECT_EQ(doc["readers"][0]["type"].text, reader) << raw;
  for (const char* kind : {"writers", "readers"})
    for (const auto& drive : doc[kind].items) {
      SCOPED_TRACE(kind);
      ASSERT_FALSE(drive["type"].text.empty());
      EXPECT_NE(drive["type"].text.back(), ' ') << raw;
    }

  const auto metrics = parseExposition(get(daemon, "/metrics"));
  ASSERT_TRUE(metrics.count("kelvane_reader_state"));
  ASSERT_FALSE(metrics.at("kelvane_reader_state").samples.empty());
  EXPECT_EQ(metrics.at("kelvane_reader_state").samples[0].labels.at("type"), reader);
  for (const char* family : {"kelvane_reader_state", "kelvane_writer_state"})
    for (const auto& sample : metrics.at(family).samples) EXPECT_NE(sample.labels.at("type").back(), ' ');

  const std::string page = get(daemon, "/status.html");
  EXPECT_NE(page.find(reader + "<"), std::string::npos) << page;
  EXPECT_EQ(page.find(reader + " "), std::string::npos) << page;
}

}  // namespace
}  // namespace kelvane::testing
