// DriveStatus: the writers' and readers' status tables, ten entries each,
// process-wide. The connection that holds a drive writes its entry; the
// store and the status pages read entries without a lock (every field is
// atomic). Each table's mutex is taken only while a connection looks for a
// free drive and claims it.
#pragma once

#include <array>
#include <atomic>
#include <ctime>
#include <mutex>

namespace kelvane {

class Server;

/// Drive states as the status pages show them.
enum DriveState : int {
  kDriveFree = 0,
  kDriveReserved = 1,  // waiting for a disc
  kDriveBlanking = 2,
  kDriveCreatingImage = 3,
  kDriveWriting = 4,
  kDriveFixating = 5,
  kDriveVerifying = 6,
  kDriveReading = 7,  // readers only: the copy job reads the master
};

struct DriveStatus {
  std::atomic<int> fifo{100};           // writer's buffer fill in percent
  std::atomic<Server*> owner{nullptr};  // the connection holding the drive
  std::atomic<int> state{kDriveFree};
  std::atomic<int> percent{0};          // progress of the current step
  std::atomic<time_t> deadline{0};      // end of the reservation (seconds)

  /// Back to the initial values (free, no owner).
  void clear();
};

class DriveStatusTable {
 public:
  static constexpr int kEntries = 10;

  static DriveStatusTable& writers();
  static DriveStatusTable& readers();

  DriveStatus& operator[](int index) { return entries_.at(static_cast<size_t>(index)); }

  /// Under the table's mutex: the first of the first `drives` entries that is
  /// free becomes reserved by owner; its index, or -1 when all are taken.
  int claimFree(int drives, Server* owner);

 private:
  std::mutex mutex_;  // only for finding and claiming a free drive
  std::array<DriveStatus, kEntries> entries_;
};

}  // namespace kelvane
