#include "engine/DriveStatus.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(DriveStatusTest, ClaimsFreeDrivesInOrderAndClearFreesThem) {
  DriveStatusTable table;
  auto* a = reinterpret_cast<Server*>(0x10);
  auto* b = reinterpret_cast<Server*>(0x20);
  EXPECT_EQ(100, table[0].fifo.load());
  EXPECT_EQ(0, table.claimFree(2, a));
  EXPECT_EQ(1, table.claimFree(2, b));
  EXPECT_EQ(-1, table.claimFree(2, a));  // only two drives configured
  EXPECT_EQ(kDriveReserved, table[1].state.load());
  EXPECT_EQ(b, table[1].owner.load());
  table[0].state = kDriveWriting;
  table[0].fifo = 40;
  table[0].clear();
  EXPECT_EQ(kDriveFree, table[0].state.load());
  EXPECT_EQ(100, table[0].fifo.load());
  EXPECT_EQ(nullptr, table[0].owner.load());
  EXPECT_EQ(0, table.claimFree(2, b));
}

}  // namespace
}  // namespace kelvane
