#include "engine/DriveStatus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kelvane {
namespace {

TEST(DriveStatusTest, ClaimsFreeDrivesInOrderAndReleaseFreesThem) {
  DriveStatusTable table;
  EXPECT_EQ(100, table[0].fifo.load());
  EXPECT_EQ(0, table.claimFree(2, {3, "al@host", ""}));
  EXPECT_EQ(1, table.claimFree(2, {4, "bo@host", ""}));
  EXPECT_EQ(-1, table.claimFree(2, {5, "cy@host", ""}));  // only two drives configured
  EXPECT_EQ(kDriveReserved, table[1].state.load());
  EXPECT_EQ(4, table.holder(1).connection);
  EXPECT_EQ("bo@host", table.holder(1).user);
  table[0].state = kDriveWriting;
  table[0].fifo = 40;
  table[0].percent = 70;
  table.release(0);
  EXPECT_EQ(kDriveFree, table[0].state.load());
  EXPECT_EQ(100, table[0].fifo.load());
  EXPECT_EQ(0, table[0].percent.load());
  EXPECT_EQ(0, table.holder(0).connection);
  EXPECT_EQ("", table.holder(0).user);
  EXPECT_EQ(0, table.claimFree(2, {6, "di@host", ""}));
  EXPECT_EQ("di@host", table.holder(0).user);
}

TEST(DriveStatusTest, ADriveOutOfServiceIsPassedOverUntilReturned) {
  DriveStatusTable table;
  table.setOutOfService(0, true);
  EXPECT_EQ(kDriveOutOfService, table[0].state.load());
  EXPECT_EQ(1, table.inService(2));
  EXPECT_EQ(1, table.claimFree(2, {3, "al@host", ""}));
  EXPECT_EQ(-1, table.claimFree(2, {4, "bo@host", ""}));
  // A held drive keeps its job's state and goes out when the job ends.
  table[1].state = kDriveWriting;
  table.setOutOfService(1, true);
  EXPECT_EQ(kDriveWriting, table[1].state.load());
  EXPECT_EQ(3, table.holder(1).connection);
  EXPECT_EQ(0, table.inService(2));
  table.release(1);
  EXPECT_EQ(kDriveOutOfService, table[1].state.load());
  EXPECT_EQ(-1, table.claimFree(2, {5, "cy@host", ""}));
  // Returned, each is free again; returning a drive in service changes nothing.
  table.setOutOfService(0, false);
  table.setOutOfService(1, false);
  table.setOutOfService(2, false);
  EXPECT_EQ(kDriveFree, table[0].state.load());
  EXPECT_EQ(kDriveFree, table[2].state.load());
  EXPECT_FALSE(table.outOfService(1));
  EXPECT_EQ(2, table.inService(2));
  EXPECT_EQ(0, table.claimFree(2, {6, "di@host", ""}));
}

// The status pages read the holders while connections claim and release
// drives: every look sees one claim whole (its number with its own user
// text), never a mix or a text being written (ThreadSanitizer watches).
TEST(DriveStatusTest, HoldersReadWhileDrivesChangeHandsAreWhole) {
  DriveStatusTable table;
  std::atomic<bool> done{false};
  std::thread claimer([&] {
    for (int n = 1; n <= 2000; ++n) {
      const int index = table.claimFree(1, {n, "user" + std::to_string(n) + "@peer", ""});
      ASSERT_EQ(index, 0);
      table.release(index);
    }
    done = true;
  });
  int looks = 0;
  while (!done || looks < 100) {
    ++looks;
    DriveHolder holder = table.holder(0);
    if (holder.connection == 0) {
      EXPECT_EQ(holder.user, "");
    } else {
      EXPECT_EQ(holder.user, "user" + std::to_string(holder.connection) + "@peer");
    }
  }
  claimer.join();
  EXPECT_EQ(table[0].state.load(), kDriveFree);
}

// What a status page shows of a drive comes from one look: while drives
// change hands, a look never finds a free drive with a holder or a taken
// one without (its state and its holder are read apart from each other
// otherwise, and a claim or a release can fall in between).
TEST(DriveStatusTest, AReadingShowsStateAndHolderOfOneMoment) {
  DriveStatusTable table;
  std::atomic<bool> done{false};
  std::atomic<int> changes{0};
  std::thread claimer([&] {
    for (int n = 1; !done; ++n) {
      const int index = table.claimFree(1, {n, "user@peer", "CD-R"});
      ASSERT_EQ(index, 0);
      table[index].state = kDriveWriting;
      table.release(index);
      ++changes;
    }
  });
  // Looks while the drive changes hands 200000 times (5 s at most).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int wrong = 0;
  while (changes < 200000 && wrong < 10 && std::chrono::steady_clock::now() < deadline) {
    const DriveReading r = table.read(0);
    const bool held = r.holder.connection != 0;
    if ((r.state == kDriveFree) == held || (held && r.holder.medium != "CD-R")) ++wrong;
  }
  done = true;
  claimer.join();
  EXPECT_EQ(wrong, 0) << "free drives with a holder or taken ones without";
  EXPECT_EQ(table.read(0).state, kDriveFree);
  EXPECT_EQ(table.read(0).fifo, 100);
}

// A writer out of service is claimed by no job; one taken out while in use
// finishes its job and is out of service after it.
TEST(DriveStatusTest, OutOfServiceDrivesAreNotClaimed) {
  DriveStatusTable table;
  table.setOutOfService(0, true);
  EXPECT_EQ(table.read(0).state, kDriveOutOfService);
  EXPECT_EQ(table.inService(2), 1);
  EXPECT_EQ(table.claimFree(2, {5, "a@b", "CD-R"}), 1);  // the other one
  EXPECT_EQ(table.claimFree(2, {6, "c@d", "CD-R"}), -1);
  table.setOutOfService(1, true);  // in use: it stays with its job
  EXPECT_EQ(table.read(1).state, kDriveReserved);
  EXPECT_EQ(table.inService(2), 0);
  table.release(1);
  EXPECT_EQ(table.read(1).state, kDriveOutOfService);
  EXPECT_EQ(table.claimFree(2, {6, "c@d", "CD-R"}), -1);
  table.setOutOfService(0, false);
  EXPECT_EQ(table.read(0).state, kDriveFree);
  EXPECT_FALSE(table.outOfService(0));
  EXPECT_TRUE(table.outOfService(1));
  EXPECT_EQ(table.claimFree(2, {6, "c@d", "CD-R"}), 0);
}

}  // namespace
}  // namespace kelvane
