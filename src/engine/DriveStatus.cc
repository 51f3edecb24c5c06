/*
 * Hands the entries of a fixed drive table to connections and takes them back, with one mutex
 * around each method here. claimFree ties an entry to its holder, and release clears both, leaving
 * the entry free or, when it was marked meanwhile, out of service. The mark is kept apart from the
 * state, so it outlasts a running job.
 */
#include "engine/DriveStatus.h"

namespace kelvane {

int DriveStatusTable::claimFree(int drives, const DriveHolder& holder) {
  MutexLock lock(mutex_);
  for (int i = 0; i < drives && i < kEntries; ++i) {
    DriveStatus& entry = entries_[static_cast<size_t>(i)];
    if (entry.state == kDriveFree) {
      entry.state = kDriveReserved;
      holders_[static_cast<size_t>(i)] = holder;
      return i;
    }
  }
  return -1;
}

void DriveStatusTable::setMedium(int index, const std::string& medium) {
  MutexLock lock(mutex_);
  DriveHolder& holder = holders_.at(static_cast<size_t>(index));
  // A free entry stays without a medium, so a late report cannot leave a text behind after
  // release().
  if (holder.connection != 0) holder.medium = medium;
}

void DriveStatusTable::release(int index) {
  MutexLock lock(mutex_);
  DriveStatus& entry = entries_.at(static_cast<size_t>(index));
  entry.fifo = 100;
  entry.percent = 0;
  entry.deadline = 0;
  holders_.at(static_cast<size_t>(index)) = DriveHolder{};
  // Stored last: a reader of the atomics that sees the new state without the lock finds the values
  // above already reset.
  entry.state = outOfService_.at(static_cast<size_t>(index)) ? kDriveOutOfService : kDriveFree;
}

void DriveStatusTable::setOutOfService(int index, bool out) {
  MutexLock lock(mutex_);
  outOfService_.at(static_cast<size_t>(index)) = out;
  DriveStatus& entry = entries_.at(static_cast<size_t>(index));
  // A held drive keeps its job's state; release() decides when it ends.
  if (out && entry.state == kDriveFree) entry.state = kDriveOutOfService;
  // Clearing the mark of a held drive changes no state here; release() then finds the mark gone
  // and frees the entry.
  if (!out && entry.state == kDriveOutOfService) entry.state = kDriveFree;
}

bool DriveStatusTable::outOfService(int index) const {
  MutexLock lock(mutex_);
  return outOfService_.at(static_cast<size_t>(index));
}

int DriveStatusTable::inService(int drives) const {
  MutexLock lock(mutex_);
  int count = 0;
  for (int i = 0; i < drives && i < kEntries; ++i)
    if (!outOfService_[static_cast<size_t>(i)]) ++count;
  return count;
}

DriveHolder DriveStatusTable::holder(int index) const {
  MutexLock lock(mutex_);
  return holders_.at(static_cast<size_t>(index));
}

DriveReading DriveStatusTable::read(int index) const {
  MutexLock lock(mutex_);
  const DriveStatus& entry = entries_.at(static_cast<size_t>(index));
  DriveReading reading;
  reading.state = entry.state.load();
  reading.percent = entry.percent.load();
  reading.fifo = entry.fifo.load();
  reading.deadline = entry.deadline.load();
  reading.holder = holders_.at(static_cast<size_t>(index));
  return reading;
}

}  // namespace kelvane
