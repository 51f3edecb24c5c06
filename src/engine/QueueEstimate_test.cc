/*
 * Checks the queue estimate against tables of hand-worked cases: first the time one writer still
 * needs, then the times at which waiting connections get a writer. The rows share no state, and
 * each is named through SCOPED_TRACE, so a failure tells which one broke.
 */
#include "engine/QueueEstimate.h"

#include <gtest/gtest.h>

#include "engine/DriveStatus.h"

namespace kelvane {
namespace {

using W = QueueEstimate::Writer;

TEST(QueueEstimateTest, WhatIsLeftOfAWritersJob) {
  struct Case {
    const char* name;
    W writer;
    double expected;  // with a whole job of 600 s
  };
  // A known rate divides the percent still to go: 60 left at 2.0 gives 30 s. Without one, the
  // share left is taken of the whole job: a quarter of 600 is 150.
  const Case cases[] = {
      {"free", {kDriveFree, 0, 0}, 0},
      {"writing at a measured rate", {kDriveWriting, 40, 2.0}, 30},
      {"writing, rate not known", {kDriveWriting, 75, 0}, 150},
      {"verifying at a measured rate", {kDriveVerifying, 50, 5.0}, 10},
      {"fixating counts as done", {kDriveFixating, 0, 2.0}, 0},
      {"waiting for a disc, drive's rate known", {kDriveReserved, 0, 0.5}, 200},
      {"waiting for a disc", {kDriveReserved, 0, 0}, 600},
      {"making the image", {kDriveCreatingImage, 90, 0}, 600},
      {"percent out of range", {kDriveWriting, 130, 1.0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(QueueEstimate::remainingSeconds(c.writer, 600), c.expected);
  }
  EXPECT_DOUBLE_EQ(QueueEstimate::jobSeconds(0), QueueEstimate::kAssumedJobSeconds);
  EXPECT_DOUBLE_EQ(QueueEstimate::jobSeconds(0.25), 400);
}

TEST(QueueEstimateTest, WaitingConnectionsTakeTheWriterThatIsFreeFirst) {
  struct Case {
    const char* name;
    std::vector<W> writers;
    int waiting;
    std::vector<double> expected;  // with a whole job of 100 s
  };
  // Taking a writer pushes it back by one job: with writers free at 10 and 60, the third
  // connection gets the first one again at 10 + 100 = 110.
  const Case cases[] = {
      {"one writer half done", {{kDriveWriting, 50, 1.0}}, 3, {50, 150, 250}},
      {"two writers", {{kDriveWriting, 90, 1.0}, {kDriveWriting, 40, 1.0}}, 3, {10, 60, 110}},
      {"a free writer is taken at once", {{kDriveWriting, 0, 1.0}, {kDriveFree, 0, 0}}, 2, {0, 100}},
      {"nobody waits", {{kDriveWriting, 0, 1.0}}, 0, {}},
      {"no writers", {}, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QueueEstimate::waits(c.writers, c.waiting, 100), c.expected);
  }
}

}  // namespace
}  // namespace kelvane
