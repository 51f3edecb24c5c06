#include "web/FigureSamples.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "base/FileText.h"
#include "engine/DriveStatus.h"
#include "testing/TempDir.h"
#include "web/StatusFigures.h"

namespace kelvane {
namespace {

StatusFigures at(time_t now, int busy, int waiting, int64_t spoolKBytes) {
  StatusFigures f;
  f.now = now;
  for (int i = 0; i < 2; ++i) {
    DriveFigures w;
    w.number = i + 1;
    w.state = i < busy ? kDriveWriting : kDriveFree;
    f.writers.push_back(w);
  }
  f.queue.resize(static_cast<size_t>(waiting));
  f.store = StoreView{0, 0, 0, spoolKBytes, 1000000};
  return f;
}

// One sample per interval, a day of them, and the same after a restart: the
// file holds them, broken lines and all.
TEST(FigureSamplesTest, SamplesOnePerIntervalForADayAndOutliveARestart) {
  testing::TempDir dir;
  const std::string file = dir.file("figures");
  const time_t t0 = 1767225600;
  {
    FigureSamples samples(file);
    samples.offer(at(t0, 1, 2, 500));
    samples.offer(at(t0 + FigureSamples::kInterval - 1, 2, 0, 600));  // too soon: no sample
    samples.offer(at(t0 + FigureSamples::kInterval, 2, 3, 700));
    StatusFigures error = at(t0 + 2 * FigureSamples::kInterval, 0, 0, 0);
    error.configurationError = "<h1>broken</h1>";
    samples.offer(error);  // no figures: no sample
    // A document collected a moment before the last sample, offered after it.
    samples.offer(at(t0 + FigureSamples::kInterval - 1, 0, 0, 0));
    const std::vector<FigureSamples::Sample> expected = {
        {t0, 1, 2, 2, 500, 1000000}, {t0 + FigureSamples::kInterval, 2, 2, 3, 700, 1000000}};
    EXPECT_EQ(samples.samples(), expected);
    FigureSamples again(file);
    EXPECT_EQ(again.samples(), expected) << readFileText(file).value_or("(no file)");
  }
  // Lines that are no sample, or out of order, are skipped.
  std::ofstream(file, std::ios::app) << "junk\n"
                                     << t0 << " 1 2 0 5 6\n"
                                     << "1 2 3\n";
  EXPECT_EQ(FigureSamples(file).samples().size(), 2u);

  // A day later the first sample has gone.
  FigureSamples later(file);
  later.offer(at(t0 + FigureSamples::kKept + 1, 0, 0, 800));
  std::vector<FigureSamples::Sample> kept = later.samples();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.front().at, t0 + FigureSamples::kInterval);
  EXPECT_EQ(kept.back().spoolKBytes, 800);
}

// Status documents served side by side collect their figures at about the
// same moment and offer them in any order: the samples stay an interval
// apart in time order, and the file holds what memory holds.
TEST(FigureSamplesTest, DocumentsServedSideBySideTakeOneSamplePerInterval) {
  testing::TempDir dir;
  const std::string file = dir.file("figures");
  FigureSamples samples(file);
  constexpr time_t t0 = 1767225600;
  std::atomic<int> step{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&samples, &step, t] {
      for (int i = 0; i < 50; ++i) {
        // The clock moves 10 s per step; each document saw it up to 2 s earlier.
        const time_t now = t0 + static_cast<time_t>(step++) * 10 - t % 3;
        samples.offer(at(now, 1, 0, 1));
      }
    });
  for (std::thread& t : threads) t.join();
  const std::vector<FigureSamples::Sample> taken = samples.samples();
  // How many depends on how the threads ran (one held back past an
  // interval reads as a clock set back); their order and spacing do not.
  ASSERT_FALSE(taken.empty());
  for (size_t i = 1; i < taken.size(); ++i)
    EXPECT_GE(taken[i].at - taken[i - 1].at, FigureSamples::kInterval);
  EXPECT_EQ(FigureSamples(file).samples(), taken);

  // A clock set back by more than an interval starts the series again.
  samples.offer(at(t0 - FigureSamples::kInterval - 1, 0, 0, 1));
  ASSERT_EQ(samples.samples().size(), 1u);
  EXPECT_EQ(samples.samples()[0].at, t0 - FigureSamples::kInterval - 1);
}

}  // namespace
}  // namespace kelvane
