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

// A job's typed events and texts become the API's events.
TEST(ApiChannelTest, JobEventsBecomeApiEvents) {
  ApiChannel channel([](int connection) { return connection == 7 ? 90.0 : -1.0; });
  channel.beginJob("burnSession", 7);
  // What the job reports: a job event, or a text of its kind.
  struct Reported {
    std::optional<JobEvent> event;
    const char* kind = "";  // "reserved", "info", "ok"
    const char* text = "";
  };
  const Reported reported[] = {
      {QueueRank{2}},
      {std::nullopt, "reserved", ""},
      {std::nullopt, "info", "The CD-writer No. 1 was reserved for 2 minutes."},
      {JobStage::kWriterReserved},
      {JobStage::kDiscDetected},
      {JobStage::kMakingImage},
      {JobText{"msinfo 0 0"}},
      {JobStage::kCdrecordStarted},
      {JobProgress::trackMegabytes(5, 10)},
      {JobProgress::trackMegabytes(5, 10)},
      {JobProgress::percentDone(75.5)},
      {JobStage::kFixating},
      {JobStage::kVerifying},
      {JobProgress::wholePercent(100)},
      {std::nullopt, "ok", "cdrecord success"},
  };
  for (const Reported& r : reported) {
    if (r.event) {
      channel.jobEvent(*r.event);
    } else if (std::string(r.kind) == "reserved") {
      channel.reserved(1, "TSSTcorp SH-S223F", 2, 1700000120);
    } else if (std::string(r.kind) == "info") {
      channel.info(r.text);
    } else {
      channel.result(true, r.text);
    }
  }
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
      "reservation {\"text\":\"The CD-writer No. 1 was reserved for 2 minutes.\",\"writer\":1,"
      "\"writerType\":\"TSSTcorp SH-S223F\",\"minutes\":2,\"deadline\":1700000120}",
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
      "result {\"ok\":true,\"text\":\"cdrecord success\",\"code\":\"done\",\"writer\":1,\"verified\":true}",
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
  channel.hint("files 3");
  channel.jobEvent(JobStage::kCdrecordStarted);
  EXPECT_EQ(channel.eventsAfter(events.back().id, std::chrono::milliseconds(0), &ended).size(), 0u);
}

// A failed job's end carries the code the page words it by: a refusal's
// name, a known wait's end, or "failed" for a tool's own text; a job that
// never reached a writer names none, and verifying is not claimed unseen.
TEST(ApiChannelTest, FailedResultsCarryTheirCode) {
  const struct {
    const char* text;
    const char* code;  // given by the job (a refusal's name), or null
    const char* json;
  } cases[] = {
      {"reservation timeout", nullptr,
       "{\"ok\":false,\"text\":\"reservation timeout\",\"code\":\"reservationTimeout\",\"verified\":false}"},
      {"reservation cancelled", nullptr,
       "{\"ok\":false,\"text\":\"reservation "
       "cancelled\",\"code\":\"reservationCancelled\",\"verified\":false}"},
      {"empty session", "emptySession",
       "{\"ok\":false,\"text\":\"empty session\",\"code\":\"emptySession\",\"verified\":false}"},
      {"cdrecord: write failed", nullptr,
       "{\"ok\":false,\"text\":\"cdrecord: write failed\",\"code\":\"failed\",\"verified\":false}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ApiChannel channel(nullptr);
    channel.beginJob("burnSession", 1);
    channel.result(false, c.text, c.code);
    channel.endJob();
    bool ended = false;
    std::vector<ApiChannel::Event> events = channel.eventsAfter(0, std::chrono::milliseconds(0), &ended);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, "result");
    EXPECT_EQ(events.back().json, c.json);
  }
}

// A follower waits for the next event; cancel makes the cancel input
// readable, which is how a wait for a drive or a disc notices it.
TEST(ApiChannelTest, FollowersWakeAndCancelMakesInputReadable) {
  ApiChannel channel(nullptr);
  EXPECT_FALSE(channel.cancel());  // nothing runs
  channel.armCancel();
  channel.beginJob("blank", 1);
  EXPECT_FALSE(channel.cancelInput().available(0));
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
  EXPECT_TRUE(channel.cancelInput().available(0));
  channel.disarmCancel();
  EXPECT_FALSE(channel.cancel());
  channel.endJob();
  channel.eventsAfter(events[0].id, std::chrono::seconds(10), &ended);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace kelvane
