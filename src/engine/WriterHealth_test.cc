/*
 * Drives WriterHealth with a real drive table and a temporary log directory: one test for the
 * count of failures in a row, the other for what the file carries from one run to the next. A
 * second object opened on the same directory stands for a restart.
 */
#include "engine/WriterHealth.h"

#include <gtest/gtest.h>

#include "engine/DriveStatus.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

using Outcome = WriterHealth::Outcome;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(WriterHealthTest, FailuresInARowTakeAWriterOutAndAGoodDiscStartsThemAgain) {
  TempDir dir;
  DriveStatusTable table;
  WriterHealth health(table);
  health.open(dir.path(), {"0,0,0", "0,1,0"});
  EXPECT_FALSE(health.record(0, Outcome::kWriteError, 2));
  EXPECT_FALSE(health.record(0, Outcome::kWritten, 2));
  EXPECT_FALSE(health.record(0, Outcome::kVerifyFailure, 2));
  EXPECT_FALSE(table.outOfService(0)) << "a good disc between the failures";
  EXPECT_TRUE(health.record(0, Outcome::kWriteError, 2));
  EXPECT_TRUE(table.outOfService(0));
  EXPECT_EQ(kDriveOutOfService, table[0].state.load());
  EXPECT_FALSE(health.record(0, Outcome::kWriteError, 2)) << "taken out once only";
  EXPECT_FALSE(health.record(1, Outcome::kWriteError, 0)) << "0 never takes a writer out";
  EXPECT_FALSE(health.record(1, Outcome::kWriteError, 0));

  const WriterHealthReading r = health.read(0);
  // Writer 0 had a write error, a good disc, a verify failure and two more write errors: five
  // writes, with three failures in a row at the end. The last one came when it was already out and
  // still counts.
  EXPECT_EQ(5, r.sinceStart.writes);
  EXPECT_EQ(3, r.sinceStart.writeErrors);
  EXPECT_EQ(1, r.sinceStart.verifyFailures);
  EXPECT_EQ(3, r.failuresInRow);
  EXPECT_TRUE(r.outOfService);
  EXPECT_EQ(2, health.read(1).total.writeErrors);

  health.setOutOfService(0, false);
  EXPECT_EQ(kDriveFree, table[0].state.load());
  EXPECT_EQ(0, health.read(0).failuresInRow);
  EXPECT_FALSE(health.record(0, Outcome::kWriteError, 2)) << "the count starts again on return";
}

TEST(WriterHealthTest, TotalsAndMarksOutliveARestartAndFollowTheAddress) {
  TempDir dir;
  {
    DriveStatusTable table;
    WriterHealth health(table);
    health.open(dir.path(), {"0,0,0", "0,1,0"});
    health.record(0, Outcome::kWritten, 3);
    health.record(1, Outcome::kVerifyFailure, 1);
  }
  // The fields are writes, write errors, verify failures, failures in a row and the mark. Writer 1
  // went out at its first failure because its limit was 1.
  EXPECT_EQ("0,0,0 1 0 0 0 0\n0,1,0 1 0 1 1 1\n", readFile(dir.file(WriterHealth::kFileName)));

  // The next run has the writers the other way round, and one more.
  DriveStatusTable table;
  WriterHealth health(table);
  health.open(dir.path(), {"0,1,0", "0,0,0", "0,2,0"});
  // The mark moved with 0,1,0 from the second place to the first.
  EXPECT_TRUE(table.outOfService(0));
  EXPECT_EQ(kDriveOutOfService, table[0].state.load());
  EXPECT_FALSE(table.outOfService(1));
  EXPECT_EQ(1, health.read(0).total.verifyFailures);
  EXPECT_EQ(0, health.read(0).sinceStart.writes) << "since the start is this run's";
  EXPECT_EQ(1, health.read(1).total.writes);
  EXPECT_EQ(0, health.read(2).total.writes);

  // An administrator's edit of the file returns the writer at the next
  // start; a line that does not read counts as nothing.
  writeFile(dir.file(WriterHealth::kFileName), "0,1,0 1 0 1 1 0\n0,0,0 many\n");
  health.open(dir.path(), {"0,1,0", "0,0,0"});
  EXPECT_FALSE(table.outOfService(0));
  EXPECT_EQ(kDriveFree, table[0].state.load());
  EXPECT_EQ(0, health.read(1).total.writes);
}

}  // namespace
}  // namespace kelvane
