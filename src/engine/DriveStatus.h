// DriveStatus: a status table of drives (the daemon has one for its writers
// and one for its readers), ten entries each.
// The connection that holds a drive writes its entry's progress fields; the
// store reads them without a lock (they are atomic). Who holds a drive is
// kept as a value (the connection number and the user text the pages show),
// written when the drive is claimed and read under the table's mutex: no
// pointer to a connection, which may end at any time, is left where other
// threads read. The status pages read an entry and its holder together,
// under that mutex.
#pragma once

#include <array>
#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"

namespace kelvane {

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
  // Writers only: taken out of service (after failures in a row, or by an
  // administrator); no job claims it until it is returned.
  kDriveOutOfService = 8,
};

struct DriveStatus {
  std::atomic<int> fifo{100};  // writer's buffer fill in percent
  std::atomic<int> state{kDriveFree};
  std::atomic<int> percent{0};      // progress of the current step
  std::atomic<time_t> deadline{0};  // end of the reservation (seconds)
};

/// Who holds a drive, as the pages show it.
struct DriveHolder {
  int connection = 0;  // the holding connection's number; 0 when free
  std::string user;    // its client user name "@" peer name
  std::string medium;  // the medium of its job: the drive's report, else the client's choice
};

/// One entry and its holder as they were at one moment.
struct DriveReading {
  int state = kDriveFree;
  int percent = 0;
  int fifo = 100;
  time_t deadline = 0;
  DriveHolder holder;
};

class DriveStatusTable {
 public:
  static constexpr int kEntries = 10;

  DriveStatusTable() = default;
  DriveStatusTable(const DriveStatusTable&) = delete;
  DriveStatusTable& operator=(const DriveStatusTable&) = delete;

  DriveStatus& operator[](int index) { return entries_.at(static_cast<size_t>(index)); }

  /// Under the table's mutex: the first of the first `drives` entries that is
  /// free becomes reserved by holder; its index, or -1 when all are taken.
  int claimFree(int drives, const DriveHolder& holder);
  /// Sets the entry back to its initial values (free, no holder); out of
  /// service instead when the drive was taken out meanwhile.
  void release(int index);
  /// Takes the drive out of service (claimFree passes it over; a held drive
  /// goes out when its job releases it) or returns it (free again when it
  /// was idle). What the drive table knows only: WriterHealth keeps the mark
  /// across restarts and is what an administrator's command calls.
  void setOutOfService(int index, bool out);
  bool outOfService(int index) const;
  /// How many of the first `drives` entries are in service.
  int inService(int drives) const;
  /// Names the medium in a held drive, as the drive reported it.
  void setMedium(int index, const std::string& medium);
  /// The holder of the entry; connection 0 when it is free.
  DriveHolder holder(int index) const;
  /// The entry with its holder, under the table's mutex: claims and
  /// releases change both under it, so a drive is never seen free with a
  /// holder or held by nobody. (Progress goes on meanwhile.)
  DriveReading read(int index) const;

 private:
  mutable Mutex mutex_;  // for claiming, releasing and the holders
  std::array<DriveStatus, kEntries> entries_;
  std::array<DriveHolder, kEntries> holders_ GUARDED_BY(mutex_);
  std::array<bool, kEntries> outOfService_ GUARDED_BY(mutex_){};
};

}  // namespace kelvane
