// A drive's type text as the bus scan gives it is padded with blanks
// ("CD-ROM VR-52    "); the status page, /status.json and the metric labels
// show it without them.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "testing/Daemon.h"
#include "testing/ExpositionParser.h"
#include "testing/JsonParser.h"
#include "testing/TempDir.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

// The status check is an EXPECT because gtest's ASSERT macros return without a value and cannot be
// used in a function that returns a string. A wrong status is recorded as a failure and the body
// is still handed back.
std::string get(const Daemon& daemon, const std::string& uri) {
  WebAnswer answer = webGet(daemon.port(), uri, "Host: 127.0.0.1\r\n");
  EXPECT_EQ(answer.status, 200) << uri << "\n" << answer.header;
  return answer.body;
}

// The simulated drives in dir, with every reader's model set to model.
void readersWithModel(const std::string& dir, const std::string& model) {
  std::string list;
  ASSERT_EQ(runCommand({std::string(KELVANE_BINARY_DIR) + "/kelvane-vdrive", "--dir", dir, "list"}, &list), 0)
      << list;
  // Group 2 is the drive number. A match stops after the word "reader" and its blank, before the
  // line's end, so the line break that opens the next match is still there when two readers follow
  // each other.
  static const std::regex reader(R"((^|\n)drive (\d+): \S+ reader )");
  int readers = 0;
  for (auto it = std::sregex_iterator(list.begin(), list.end(), reader); it != std::sregex_iterator(); ++it) {
    const std::string state = dir + "/drive" + (*it)[2].str() + "/state";
    std::string text = readFile(state);
    // The pattern consumes the line break before "model=", so $1 puts it back; without it the line
    // would be joined to the one above. The model becomes part of the replacement format, so it
    // must not contain a dollar sign.
    text = std::regex_replace(text, std::regex(R"((^|\n)model=[^\n]*)"), "$1model=" + model);
    writeFile(state, text);
    ++readers;
  }
  // With no reader matched, no state file was changed, and the later comparisons would fail for a
  // reason that is hard to see. Like any ASSERT in a helper, this returns from the helper only,
  // not from the test that called it.
  ASSERT_GE(readers, 1) << list;
}

TEST(DriveTypesTest, ShownWithoutTheirPadding) {
  // A model shorter than the scan's 16-byte field, which pads it.
  const std::string reader = "CD-ROM VR-52";
  TempDir drives;
  readersWithModel(drives.path(), reader);
  std::string scan;
  runCommand({"env", "KELVANE_VDRIVE_DIR=" + drives.path(),
              std::string(KELVANE_BINARY_DIR) + "/cdrecord-dummy", "-scanbus"},
             &scan);
  // Proves that the padding is really there: the model has 12 characters and 4 blanks fill it up
  // to 16. Without this, the checks below would also pass if nothing had to be trimmed.
  ASSERT_NE(scan.find("'" + reader + "    '"), std::string::npos) << "the scan pads the model\n" << scan;
  Daemon::Options options;
  options.env["KELVANE_VDRIVE_DIR"] = drives.path();
  Daemon daemon(options);

  std::string raw = get(daemon, "/status.json");
  JsonValue doc = parseJson(raw);
  ASSERT_GE(doc["readers"].size(), 1u) << raw;
  EXPECT_EQ(doc["readers"][0]["type"].text, reader) << raw;
  for (const char* kind : {"writers", "readers"})
    for (const auto& drive : doc[kind].items) {
      SCOPED_TRACE(kind);
      // Calling back() on an empty string is undefined, so an empty type has to end the test
      // before the next line looks at its last character.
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
  // The text must be followed directly by the next tag, so a padded type fails here. The line
  // after it also rejects a padded copy anywhere else on the page.
  EXPECT_NE(page.find(reader + "<"), std::string::npos) << page;
  EXPECT_EQ(page.find(reader + " "), std::string::npos) << page;
}

}  // namespace
}  // namespace kelvane::testing
