/*
 * Checks how StatusFigures::collect() turns the drive tables and the configuration into figures.
 * The fixture points a StatusSources at two tables of its own; a test claims drives, changes a
 * table entry or a configuration switch, and collects again, because figures already returned are
 * values that do not follow later changes. One test follows holder and medium from claim to
 * release, the other the reservation countdown and the presence of readers.
 */
#include "web/StatusFigures.h"

#include <gtest/gtest.h>

#include "config/Config.h"
#include "engine/DriveStatus.h"
#include "engine/WriteRates.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

// The figures show who holds a drive from the table's own record of the
// claim: the connection may end (and its handler be gone) at any moment
// while a page is being built.
class StatusFiguresTest : public ::testing::Test {
 protected:
  StatusFiguresTest() {
    testing::writeFile(dir_.file("config"), "");
    config_ = std::make_unique<Config>(dir_.file("config"));
    config_->writers.resize(2);
    config_->readers.resize(1);
    config_->copySupport = true;
    // The sources hold plain pointers into the fixture, so both tables must outlive every
    // collect() made with sources_.
    sources_.writerTable = &writers_;
    sources_.readerTable = &readers_;
  }

  testing::TempDir dir_;
  std::unique_ptr<Config> config_;
  DriveStatusTable writers_, readers_;
  StatusSources sources_;
  WriteRates rates_;
  JobStatistics statistics_;
  std::vector<int> claimed_, claimedReaders_;
};

TEST_F(StatusFiguresTest, DriveHoldersComeFromTheClaim) {
  // The first argument is the number of drives to choose from, and the result is the zero-based
  // index taken: two claims in a row give 0 and 1.
  claimed_.push_back(writers_.claimFree(2, {41, "al@10.0.0.9", "DVD-R"}));
  claimed_.push_back(writers_.claimFree(2, {42, "bo@10.0.0.8", ""}));
  ASSERT_EQ(claimed_, (std::vector<int>{0, 1}));
  claimedReaders_.push_back(readers_.claimFree(1, {42, "bo@10.0.0.8", ""}));
  ASSERT_EQ(claimedReaders_[0], 0);
  writers_[1].state = kDriveWriting;

  config_->showUsers = true;
  StatusFigures f = StatusFigures::collect(*config_, sources_, rates_, statistics_);
  ASSERT_EQ(f.writers.size(), 2u);
  EXPECT_EQ(f.writers[0].connection, 41);
  EXPECT_EQ(f.writers[0].owner, "al@10.0.0.9");
  EXPECT_EQ(f.writers[1].connection, 42);
  EXPECT_EQ(f.writers[1].owner, "bo@10.0.0.8");
  // The medium chosen at the claim, then the one the drive reported.
  EXPECT_EQ(f.writers[0].medium, "DVD-R");
  EXPECT_EQ(f.writers[1].medium, "");
  // f was collected before this call and keeps "DVD-R", so the new medium can only be seen in a
  // fresh collect().
  writers_.setMedium(0, "DVD+R");
  EXPECT_EQ(StatusFigures::collect(*config_, sources_, rates_, statistics_).writers[0].medium, "DVD+R");
  ASSERT_EQ(f.readers.size(), 1u);
  EXPECT_EQ(f.readers[0].owner, "bo@10.0.0.8");

  config_->showUsers = false;
  f = StatusFigures::collect(*config_, sources_, rates_, statistics_);
  EXPECT_EQ(f.writers[0].connection, 41) << "the number is shown without users";
  EXPECT_EQ(f.writers[0].owner, "");

  writers_.release(0);
  f = StatusFigures::collect(*config_, sources_, rates_, statistics_);
  EXPECT_EQ(f.writers[0].connection, 0) << "a released drive has no holder";
  EXPECT_EQ(f.writers[0].medium, "") << "nor a medium";
  writers_.setMedium(0, "BD-R");
  EXPECT_EQ(StatusFigures::collect(*config_, sources_, rates_, statistics_).writers[0].medium, "")
      << "a free drive takes no medium";
}

TEST_F(StatusFiguresTest, ReservationTimeAndReadersAsThePagesShowThem) {
  ASSERT_EQ(writers_.claimFree(2, {41, "al@10.0.0.9", ""}), 0);
  ASSERT_EQ(writers_.claimFree(2, {42, "bo@10.0.0.8", ""}), 1);
  // collect() reads the clock itself a little later, hence the tolerance of 1 on the seconds left,
  // while the deadline must come through unchanged.
  const time_t now = ::time(nullptr);
  writers_[0].deadline = now + 90;
  // Five seconds in the past: a plain difference would give -5, the figures must give 0.
  writers_[1].deadline = now - 5;
  StatusFigures f = StatusFigures::collect(*config_, sources_, rates_, statistics_);
  ASSERT_EQ(f.writers.size(), 2u);
  EXPECT_NEAR(f.writers[0].secondsLeft, 90, 1);
  EXPECT_EQ(f.writers[0].deadline, now + 90);
  EXPECT_EQ(f.writers[1].secondsLeft, 0) << "a reservation that is over has no time left";
  // The table entry still holds now + 90; the state alone makes both figures 0.
  writers_[0].state = kDriveWriting;
  f = StatusFigures::collect(*config_, sources_, rates_, statistics_);
  EXPECT_EQ(f.writers[0].secondsLeft, 0) << "only a reserved writer counts down";
  EXPECT_EQ(f.writers[0].deadline, 0);

  ASSERT_EQ(f.readers.size(), 1u);
  EXPECT_EQ(f.readers[0].number, 1);
  config_->copySupport = false;
  EXPECT_TRUE(StatusFigures::collect(*config_, sources_, rates_, statistics_).readers.empty())
      << "no readers without copySupport";
}

}  // namespace
}  // namespace kelvane
