#include "engine/DriveStatus.h"

namespace kelvane {

void DriveStatus::clear() {
  fifo = 100;
  owner = nullptr;
  state = kDriveFree;
  percent = 0;
  deadline = 0;
}

DriveStatusTable& DriveStatusTable::writers() {
  static DriveStatusTable table;
  return table;
}

DriveStatusTable& DriveStatusTable::readers() {
  static DriveStatusTable table;
  return table;
}

int DriveStatusTable::claimFree(int drives, Server* owner) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < drives && i < kEntries; ++i) {
    DriveStatus& entry = entries_[static_cast<size_t>(i)];
    if (entry.state == kDriveFree) {
      entry.state = kDriveReserved;
      entry.owner = owner;
      return i;
    }
  }
  return -1;
}

}  // namespace kelvane
