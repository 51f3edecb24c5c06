/*
 * Walks one drive through image making, writing, fixating, free and a second job with made-up
 * times, checking the rates along the way. The steps build on each other, so their order and times
 * matter.
 */
#include "engine/WriteRates.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(WriteRatesTest, RatesComeFromTheProgressBetweenLooks) {
  WriteRates rates;
  const int job = 1, other = 2;
  EXPECT_EQ(rates.rate(0), 0);
  rates.observe(0, job, kDriveCreatingImage, 30, 100.0);
  rates.observe(0, job, kDriveCreatingImage, 90, 102.0);
  EXPECT_EQ(rates.rate(0), 0) << "the image's progress says nothing about writing";
  rates.observe(0, job, kDriveWriting, 10, 103.0);
  EXPECT_EQ(rates.rate(0), 0) << "one look is not a rate";
  rates.observe(0, job, kDriveWriting, 30, 113.0);
  EXPECT_DOUBLE_EQ(rates.rate(0), 2.0);
  EXPECT_EQ(rates.typicalRate(), 0) << "no writing step has ended yet";

  // The writing step's last look was at 113 s, so the 37 s until this one do not lower its rate.
  rates.observe(0, job, kDriveFixating, 100, 150.0);  // the write ended at 2 %/s
  EXPECT_DOUBLE_EQ(rates.typicalRate(), 2.0);
  EXPECT_DOUBLE_EQ(rates.rate(0), 2.0) << "the drive's recent rate while it is busy";
  rates.observe(0, 0, kDriveFree, 0, 160.0);
  EXPECT_EQ(rates.rate(0), 0);

  // The next job writes at 4 %/s; a percent that goes back is the next copy.
  rates.observe(0, other, kDriveWriting, 0, 200.0);
  rates.observe(0, other, kDriveWriting, 40, 210.0);
  // The closed step made 40 percent in 10 s, which is 4 %/s; with the earlier 2 the mean is 3.
  rates.observe(0, other, kDriveWriting, 5, 211.0);
  EXPECT_DOUBLE_EQ(rates.typicalRate(), 3.0);
  EXPECT_DOUBLE_EQ(rates.rate(0), 4.0) << "recent rate until the new step shows progress";

  rates.observe(-1, job, kDriveWriting, 0, 1.0);  // outside the table: ignored
  rates.observe(DriveStatusTable::kEntries, job, kDriveWriting, 0, 1.0);
  EXPECT_EQ(rates.rate(DriveStatusTable::kEntries), 0);
}

}  // namespace
}  // namespace kelvane
