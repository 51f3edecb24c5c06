#include "server/ApiChannel.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "net/InputStream.h"
#include "testing/JsonParser.h"

namespace kelvane {
namespace {

using testing::parseJson;

std::string describe(const ApiChannel::Event& e) { return e.type + " " + e.json; }

// The job's protocol lines become typed events; the command's reply keeps
// them all, except the raw tool lines.
TEST(ApiChannelTest, JobLinesBecomeTypedEvents) {
  ApiChannel channel("127.0.0.1", [](int connection) { return connection == 7 ? 90.0 : -1.0; });
  channel.beginJob("burnSession", 7);
  channel.beginCommand(nullptr);
  // A line of the job: a job event, or a reply line as it is.
  struct Sent {
    std::optional<JobEvent> event;
    const char* keyword = "";
    const char* text = "";
  };
  const Sent sent[] = {
      {QueueRank{2}},
      {std::nullopt, "INFO", "The CD-writer No. 1 was reserved for 2 minutes."},
      {JobStage::kWriterReserved},
      {JobStage::kDiscDetected},
      {JobStage::kMakingImage},
      {JobText{"msinfo 0 0"}},
      {JobStage::kCdrecordStarted},
      {std::nullopt, "CDRECORD", "Track 01:    1 of   10 MB written"},
      {JobProgress::trackMegabytes(5, 10)},
      {JobProgress::trackMegabytes(5, 10)},
      {JobProgress::percentDone(75.5)},
      {JobStage::kFixating},
      {JobStage::kVerifying},
      {JobProgress::wholePercent(100)},
      {std::nullopt, "OK", "cdrecord success"},
  };
  for (const Sent& line : sent) {
    if (line.event) {
      channel.jobEvent(*line.event);
    } else {
      channel.sendLine(line.keyword, line.text);
    }
  }
  std::vector<ApiChannel::Line> reply = channel.endCommand();
  ASSERT_EQ(reply.size(), std::size(sent) - 1);  // without the CDRECORD line
  // The reply keeps the protocol's words for the events.
  EXPECT_EQ(reply[0].keyword, "HINT");
  EXPECT_EQ(reply[0].text, "rank 2");
  EXPECT_EQ(reply[7].text, "Track 01: 5 of 10");
  EXPECT_EQ(reply[9].text, "percentDone 75.500000");
  channel.endJob();

  bool ended = false;
  std::vector<ApiChannel::Event> events = channel.eventsAfter(0, std::chrono::milliseconds(0), &ended);
  EXPECT_TRUE(ended);
  std::vector<std::string> got;
  for (const auto& e : events) got.push_back(describe(e));
  const std::vector<std::string> expected = {
      "job {\"job\":\"burnSession\"}",
      "stage {\"stage\":\"waitingForDrive\"}",
      "queue {\"rank\":2,\"waitSeconds\":90,\"estimatedStart\":",  // a prefix: the time varies
      "reservation {\"text\":\"The CD-writer No. 1 was reserved for 2 minutes.\"}",
      "stage {\"stage\":\"waitingForDisc\"}",
      "stage {\"stage\":\"discDetected\"}",
      "stage {\"stage\":\"makingImage\"}",
      "hint {\"text\":\"msinfo 0 0\"}",
      "stage {\"stage\":\"writing\"}",
      "percent {\"stage\":\"writing\",\"percent\":50}",
      "percent {\"stage\":\"writing\",\"percent\":75}",
      "stage {\"stage\":\"fixating\"}",
      "stage {\"stage\":\"verifying\"}",
      "percent {\"stage\":\"verifying\",\"percent\":100}",
      "result {\"ok\":true,\"text\":\"cdrecord success\"}",
  };
  ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); ++i) {
    if (i == 2) {
      EXPECT_EQ(got[i].rfind(expected[i], 0), 0u) << got[i];
      const double start = parseJson(events[i].json)["estimatedStart"].number;
      EXPECT_NEAR(start, static_cast<double>(::time(nullptr) + 90), 5);
    } else {
      EXPECT_EQ(got[i], expected[i]);
    }
    if (i > 0) {
      EXPECT_EQ(events[i].id, events[i - 1].id + 1);
    }
  }
  // Outside a job nothing becomes an event.
  channel.beginCommand(nullptr);
  channel.sendLine("HINT", "files 3");
  channel.endCommand();
  EXPECT_EQ(channel.eventsAfter(events.back().id, std::chrono::milliseconds(0), &ended).size(), 0u);
}

// A follower waits for the next event; cancel makes the handler's input
// readable, which is how a wait for a drive or a disc notices it.
TEST(ApiChannelTest, FollowersWakeAndCancelMakesInputReadable) {
  ApiChannel channel("127.0.0.1", nullptr);
  EXPECT_FALSE(channel.cancel());  // nothing runs
  channel.beginJob("blank", 1);
  channel.beginCommand(nullptr);
  EXPECT_FALSE(channel.input().available(0));
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    channel.jobEvent(JobStage::kCdrecordStarted);
  });
  bool ended = true;
  std::vector<ApiChannel::Event> events = channel.eventsAfter(2, std::chrono::seconds(10), &ended);
  later.join();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].json, "{\"stage\":\"writing\"}");
  EXPECT_FALSE(ended);
  EXPECT_TRUE(channel.cancel());
  EXPECT_TRUE(channel.input().available(0));
  channel.endCommand();
  channel.endJob();
  channel.eventsAfter(events[0].id, std::chrono::seconds(10), &ended);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace kelvane
