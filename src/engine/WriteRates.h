// WriteRates: how fast the writers make progress, measured from their status
// entries each time the status documents or page look at them (no thread of
// its own). A step's rate is its percent gained over the time between the
// first and the latest look at it; when a writing step ends its rate is kept
// as the drive's recent rate. One per daemon; mutex_ guards everything.
#pragma once

#include <array>
#include <deque>
#include <mutex>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "engine/DriveStatus.h"

namespace kelvane {

class WriteRates {
 public:
  /// How many finished writing steps make the typical rate.
  static constexpr size_t kRecentSteps = 8;

  WriteRates() = default;
  WriteRates(const WriteRates&) = delete;
  WriteRates& operator=(const WriteRates&) = delete;

  /// One look at writer's entry at time now (seconds of a steady clock).
  /// owner (the holding connection) tells jobs apart; a change of owner or state, or a percent that
  /// went back (the next copy), starts a new step.
  void observe(int writer, int owner, int state, int percent, double now);
  /// Percent per second of the writer's current step (blanking, writing,
  /// fixating, verifying) when it was measured; else, while it is not free,
  /// its recent writing rate; else 0.
  double rate(int writer) const;
  /// The mean of the last finished writing steps of all writers; 0 if none.
  double typicalRate() const;

 private:
  struct Step {
    int owner = 0;
    int state = kDriveFree;
    double firstTime = 0, lastTime = 0;
    int firstPercent = 0, lastPercent = 0;
    bool seen = false;
    /// The measured rate, 0 when there is not enough to tell.
    double rate() const;
  };

  mutable Mutex mutex_;
  std::array<Step, DriveStatusTable::kEntries> steps_ GUARDED_BY(mutex_);
  std::array<double, DriveStatusTable::kEntries> recent_ GUARDED_BY(mutex_){};  // per writer
  std::deque<double> finished_ GUARDED_BY(mutex_);  // last writing rates, oldest first
};

}  // namespace kelvane
