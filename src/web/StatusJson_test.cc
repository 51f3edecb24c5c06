/*
 * Checks the JSON document by parsing it back and comparing members with known figures. The first
 * test starts from the shared sample figures, adds the lists it wants to control and reads the
 * sections one by one. The second sets a configuration error on the same figures and expects the
 * same members with nulls, and the last one checks the message taken from each kind of error
 * fragment.
 */
#include "web/StatusJson.h"

#include <gtest/gtest.h>

#include "testing/JsonParser.h"
#include "testing/SampleFigures.h"
#include "web/Status.h"

namespace kelvane {
namespace {

using testing::JsonValue;
using testing::parseJson;

// The order counts, as the names are compared as a list. The first four members are filled even
// while an error stands; the test of the error relies on that split.
const std::vector<std::string> kTopLevel = {"product",    "version", "time",        "configurationError",
                                            "showUsers",  "writers", "readers",     "connections",
                                            "sessions",   "store",   "statistics",  "recentSessions",
                                            "jobsPerDay", "figures", "writerQueue", "sessionQueue"};

TEST(StatusJsonTest, DocumentHoldsEveryFigureInItsPlace) {
  StatusFigures figures = testing::sampleFigures();
  // Set here and not taken from the sample, so that the numbers expected further down can be read
  // beside their source.
  figures.jobsPerDay = {{"20261223", 4, 0}, {"20261224", 2, 1}};
  figures.samples = {{1766275200, 1, 2, 3, 4096, 8192}};
  // Rank 1, connection 9, no estimate (-1) and no start time, the form collect() gives to a
  // connection waiting for a session place.
  figures.sessionQueue = {{1, 9, -1, 0}};
  const JsonValue doc = parseJson(StatusJson::document(figures));
  EXPECT_EQ(doc.names(), kTopLevel);
  EXPECT_EQ(doc["product"].text, "Kelvane");
  EXPECT_EQ(doc["time"].number, 1766275200);
  EXPECT_TRUE(doc["configurationError"].isNull());
  EXPECT_TRUE(doc["showUsers"].flag);

  const JsonValue& w = doc["writers"][0];
  // Quotes, a backslash and a line end in a drive's type have to come back unchanged, which holds
  // only if the document escapes them.
  EXPECT_EQ(w["type"].text, "SIM \"CD-R\" \\ 52x\n\xEF\xBF\xBD");
  EXPECT_EQ(w["state"].text, "writing");
  EXPECT_EQ(w["stateCode"].number, 4);
  EXPECT_EQ(w["percent"].number, 42);
  EXPECT_EQ(w["fifo"].number, 97);
  EXPECT_EQ(w["owner"].text, "alice@10.0.0.7");
  EXPECT_EQ(w["connection"].number, 3);
  EXPECT_EQ(w["medium"].text, "BD-R");
  // This writer is writing, not reserved, so both reservation members are null; the reserved
  // writer below shows them filled.
  EXPECT_TRUE(w["reservationDeadline"].isNull());
  EXPECT_TRUE(w["reservationSecondsLeft"].isNull());
  EXPECT_EQ(w["ratePercentPerSecond"].number, 1.25);
  // Agrees with the other figures: 58 percent left at 1.25 percent per second is 46.4 seconds,
  // rounded to 46.
  EXPECT_EQ(w["freeInSeconds"].number, 46);
  const JsonValue& r = doc["writers"][1];
  EXPECT_EQ(r["state"].text, "reserved");
  EXPECT_EQ(r["reservationDeadline"].number, 1766275290);
  // The deadline less the document's time: 1766275290 - 1766275200 = 90.
  EXPECT_EQ(r["reservationSecondsLeft"].number, 90);
  EXPECT_TRUE(r["owner"].isNull()) << "no name given: none shown";
  EXPECT_TRUE(r["medium"].isNull()) << "no medium known: none named";
  EXPECT_TRUE(r["ratePercentPerSecond"].isNull());
  // A reader has exactly these six members. A writer's member that slipped out of the writer's
  // branch of drive() would fail here.
  EXPECT_EQ(doc["readers"][0].names(),
            (std::vector<std::string>{"number", "type", "state", "stateCode", "owner", "connection"}));

  EXPECT_EQ(doc["connections"]["open"].number, 4);
  EXPECT_EQ(doc["connections"]["max"].number, 10);
  EXPECT_EQ(doc["sessions"]["open"].number, 2);
  EXPECT_EQ(doc["sessions"]["slots"].number, 5);
  EXPECT_EQ(doc["store"]["projects"].number, 3);
  EXPECT_EQ(doc["store"]["usedKBytes"].number, 2048);
  EXPECT_EQ(doc["store"]["limitKBytes"].number, 1600 * 1024);
  EXPECT_EQ(doc["store"]["maxMBytesPerProject"].number, 800);
  EXPECT_EQ(doc["statistics"]["sessionsSinceStart"].number, 1);
  // One session since the start, so 25 come from before it; likewise 18200 - 700 leaves 17500 MB.
  EXPECT_EQ(doc["statistics"]["sessionsTotal"].number, 26);
  EXPECT_EQ(doc["statistics"]["mbytesSinceStart"].number, 700);
  EXPECT_EQ(doc["statistics"]["mbytesTotal"].number, 18200);

  const JsonValue& recent = doc["recentSessions"];
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["number"].number, 27);
  EXPECT_EQ(recent[0]["user"].text, "alice@10.0.0.7");
  EXPECT_EQ(recent[0]["kBytes"].number, 716800);
  EXPECT_EQ(recent[1]["result"].text, "write_error");
  EXPECT_TRUE(recent[1]["writing"].isNull()) << "not known";

  const JsonValue& days = doc["jobsPerDay"];
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[1]["date"].text, "20261224");
  EXPECT_EQ(days[1]["ok"].number, 2);
  EXPECT_EQ(days[1]["failed"].number, 1);

  const JsonValue& samples = doc["figures"];
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0]["time"].number, 1766275200);
  EXPECT_EQ(samples[0]["busyWriters"].number, 1);
  EXPECT_EQ(samples[0]["writers"].number, 2);
  EXPECT_EQ(samples[0]["waiting"].number, 3);
  EXPECT_EQ(samples[0]["spoolKBytes"].number, 4096);
  EXPECT_EQ(samples[0]["spoolLimitKBytes"].number, 8192);

  const JsonValue& queue = doc["writerQueue"];
  EXPECT_EQ(queue["waiting"].number, 2);
  EXPECT_EQ(queue["jobSeconds"].number, 80);
  EXPECT_EQ(queue["typicalRatePercentPerSecond"].number, 1.25);
  EXPECT_EQ(queue["entries"][1]["rank"].number, 2);
  EXPECT_EQ(queue["entries"][1]["connection"].number, 6);
  EXPECT_EQ(queue["entries"][1]["estimatedWaitSeconds"].number, 646);
  // The start lies the rounded wait after the document's time, so the two members must agree to
  // the second.
  EXPECT_EQ(queue["entries"][1]["estimatedStart"].number, 1766275200 + 646);
  const JsonValue& sessions = doc["sessionQueue"];
  EXPECT_EQ(sessions["waiting"].number, 1);
  EXPECT_EQ(sessions["entries"][0]["rank"].number, 1);
  EXPECT_EQ(sessions["entries"][0]["connection"].number, 9);
}

TEST(StatusJsonTest, AStandingConfigurationErrorTakesThePlaceOfTheFigures) {
  // The figures stay filled on purpose: the nulls expected below then show that the error hides
  // them, not that there was nothing to show.
  StatusFigures f = testing::sampleFigures();
  // The message holds characters that HTML escapes, so it comes back equal only if the fragment's
  // escaping is undone.
  f.configurationError = Status::errorFragment("unknown group: <cd&w>", "Run [groupadd cdwriter] as root.");
  const JsonValue doc = parseJson(StatusJson::document(f));
  EXPECT_EQ(doc.names(), kTopLevel) << "the same members";
  EXPECT_EQ(doc["configurationError"]["message"].text, "unknown group: <cd&w>");
  EXPECT_EQ(doc["configurationError"]["html"].text, *f.configurationError);
  // Starts at 4 to pass over product, version, time and configurationError, which are not null
  // here.
  for (size_t i = 4; i < kTopLevel.size(); ++i) {
    SCOPED_TRACE(kTopLevel[i]);
    EXPECT_TRUE(doc[kTopLevel[i]].isNull());
  }
}

TEST(StatusJsonTest, ErrorMessagesComeOutOfBothErrorFragments) {
  // Takes the path through the heading and the h3 element, with quotes and an ampersand to
  // unescape.
  EXPECT_EQ(StatusFigures::errorMessage(Status::errorFragment("a \"b\" & c", "advice")), "a \"b\" & c");
  // Without that heading the first line is used: its tags are dropped and the second line is left
  // out.
  EXPECT_EQ(StatusFigures::errorMessage("<h1>Problem: store == NULL</h1>\n<h2>Make sure</h2>\n"),
            "Problem: store == NULL");
}

}  // namespace
}  // namespace kelvane
