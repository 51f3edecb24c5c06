#include "engine/DriveStatus.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace kelvane
