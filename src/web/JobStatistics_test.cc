/*
 * Feeds JobStatistics history text and single jobs, then checks the per-day counts, the totals on
 * both sides of the start and the recent rows. Both tests put in more than the class keeps, so the
 * limits on days and rows are exercised together with the counting. The history is read before the
 * first add, as the split of the totals needs.
 */
#include "web/JobStatistics.h"

#include <gtest/gtest.h>

#include "base/Format.h"

namespace kelvane {
namespace {

// The jobs per day come from the history and from jobs since the start, the
// failures apart, for the latest kDays days only.
TEST(JobStatisticsTest, JobsPerDayCountFailuresApartOverTheLatestDays) {
  JobStatistics statistics;
  std::string history;
  for (int day = 1; day <= 20; ++day)
    history += strprintf("202612%02d 10:00:00 alice 00:01:00 00:05:00 1024 S OK\n", day);
  history += "20261220 11:00:00 bob 00:01:00 00:05:00 1024 S write_error\n";
  history += "20261220 12:00:00 bob 00:01:00 00:05:00 1024 C OK\n";
  statistics.readHistory(history);
  // The result lacks "OK", so this opens a 21st day with one failure and no success.
  statistics.add(JobRow{0, "20261221", "09:00:00", "carol", "S", 10, "medium is not empty"});
  statistics.add(JobRow{0, "", "09:00:00", "carol", "S", 10, "OK"});  // no date: no day
  std::vector<JobStatistics::DayCount> days = statistics.perDay();
  ASSERT_EQ(days.size(), JobStatistics::kDays);
  // Days 1 to 21 have jobs and 14 are kept, so the oldest left is the 8th.
  EXPECT_EQ(days.front(), (JobStatistics::DayCount{"20261208", 1, 0}));
  // The 20th has three lines: alice's and bob's second hold OK, bob's write_error does not.
  EXPECT_EQ(days[days.size() - 2], (JobStatistics::DayCount{"20261220", 2, 1}));
  EXPECT_EQ(days.back(), (JobStatistics::DayCount{"20261221", 0, 1}));
}

TEST(JobStatisticsTest, HistoryCountsBeforeTheStartAndJobsSinceIt) {
  JobStatistics statistics;
  std::string history;
  // i % 28 + 1 runs from 2 to 26, so the dates stay valid days of the month.
  for (int i = 1; i <= 25; ++i)  // 25 sessions of 700 MiB
    history += strprintf("202612%02d 10:00:00 alice                00:01:00 00:05:00 %lld S OK\n", i % 28 + 1,
                         700LL * 1024 * 1024);
  history += "20261224 10:00:00 bob 00:01:00 00:05:00 many S OK\n";  // no size: skipped
  history += "20261224 11:00:00 carol 00:01:00 00:00:03 2048 C write_error\n";
  history += "short line\n";
  statistics.readHistory(history);

  JobStatistics::Totals t = statistics.totals();
  EXPECT_EQ(t.sessionsBeforeStart, 25);
  // 25 sessions of 700 MiB make 17500; carol's failed line adds nothing.
  EXPECT_EQ(t.mbBeforeStart, 17500);
  EXPECT_EQ(t.sessionsSinceStart, 0);
  EXPECT_EQ(t.mbSinceStart, 0);

  std::vector<JobRow> rows = statistics.recent();
  ASSERT_EQ(rows.size(), JobStatistics::kRecentRows);
  // 25 sessions and carol's line make 26. The two lines that do not parse get no number.
  EXPECT_EQ(rows[0].number, 26);
  EXPECT_EQ(rows[0].user, "carol");
  EXPECT_EQ(rows[0].kind, "C");
  EXPECT_EQ(rows[0].kBytes, 2);
  EXPECT_EQ(rows[0].result, "write_error") << "without the line end";
  EXPECT_EQ(rows[0].writing, "00:00:03");
  EXPECT_TRUE(rows[0].resultLineEnd) << "the page's row keeps it";
  // Ten rows back from 26, both ends counted, is 17.
  EXPECT_EQ(rows[9].number, 17);

  // A last line without its line end, and one without a result.
  JobStatistics unfinished;
  unfinished.readHistory(
      "20261224 11:00:00 carol 00:01:00 00:00:03 2048 C\n"
      "20261224 11:00:00 carol 00:01:00 00:00:03 2048 C OK");
  std::vector<JobRow> two = unfinished.recent();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].result, "OK");
  EXPECT_FALSE(two[0].resultLineEnd);
  // The first line did end in a line end, but with an empty result the flag stays false.
  EXPECT_EQ(two[1].result, "");
  EXPECT_FALSE(two[1].resultLineEnd);

  JobRow failed{0, "20261225", "12:00:00", "dave@10.0.0.7", "S", 1024, "medium is not empty"};
  statistics.add(failed);
  // 3077 kBytes: the 5 beyond 3 MiB are dropped in the totals.
  JobRow written{0, "20261225", "12:30:00", "erin@10.0.0.8", "I", 3 * 1024 + 5, "OK"};
  statistics.add(written);
  t = statistics.totals();
  EXPECT_EQ(t.sessionsSinceStart, 1) << "only a result with OK counts";
  EXPECT_EQ(t.mbSinceStart, 3);
  rows = statistics.recent();
  ASSERT_EQ(rows.size(), JobStatistics::kRecentRows);
  // Numbers go on from the history's 26. The failed job took 27, though it is missing from the
  // totals.
  EXPECT_EQ(rows[0].number, 28);
  EXPECT_EQ(rows[0].user, "erin@10.0.0.8");
  EXPECT_FALSE(rows[0].resultLineEnd);
  EXPECT_EQ(rows[1].result, "medium is not empty");
}

}  // namespace
}  // namespace kelvane
