// JobStatistics: the totals and the last 10 jobs that every status document
// shows (the status page, "/status.json", "/metrics"), kept as values. The
// history file read at start-up counts as before the start, every job
// recorded since then as since the start, and a job counts as written when
// its result contains "OK". One per daemon; mutex_ guards everything. Fed
// under the history's sessions mutex (taken first).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"

namespace kelvane {

/// One row of the recent jobs.
struct JobRow {
  int number = 0;    // counts every job since the history began, from 1
  std::string date;  // "YYYYMMDD"
  std::string time;  // "HH:MM:SS"
  std::string user;  // as recorded: the history's user, or client user "@" peer
  std::string kind;  // "S", "I", "C"; empty when the history line had none
  int64_t kBytes = 0;
  std::string result;        // "OK" or the error (blanks as "_" in history rows)
  std::string writing = {};  // how long writing took, "HH:MM:SS"; empty when not known
  /// Read from a history line whose result ran to its line end: the status
  /// page's row has always shown that line end after the result.
  bool resultLineEnd = false;
};

class JobStatistics {
 public:
  static constexpr size_t kRecentRows = 10;
  /// The days the per-day counts go back, the latest days with jobs.
  static constexpr size_t kDays = 14;

  /// The jobs of one day ("YYYYMMDD"): those whose result holds "OK", as
  /// the totals count them, and the others.
  struct DayCount {
    std::string date;
    int ok = 0;
    int failed = 0;
    bool operator==(const DayCount&) const = default;
  };

  struct Totals {
    int sessionsSinceStart = 0;
    int sessionsBeforeStart = 0;
    int64_t mbSinceStart = 0;
    int64_t mbBeforeStart = 0;
  };

  JobStatistics() = default;
  JobStatistics(const JobStatistics&) = delete;
  JobStatistics& operator=(const JobStatistics&) = delete;

  /// The text of a "sessions" history file: every line counts as written
  /// before the start, the last ones fill the recent rows.
  void readHistory(const std::string& text);
  /// Counts one job that ended now.
  void add(JobRow row);

  Totals totals() const;
  /// The recent rows, the newest first.
  std::vector<JobRow> recent() const;
  /// The jobs per day of the kDays latest days with any, oldest first;
  /// from the history file too, so they outlive a restart.
  std::vector<DayCount> perDay() const;

 private:
  void addLocked(JobRow row) REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::deque<JobRow> rows_ GUARDED_BY(mutex_);  // oldest first
  int rowNumber_ GUARDED_BY(mutex_) = 0;
  Totals totals_ GUARDED_BY(mutex_);
  std::map<std::string, DayCount> days_ GUARDED_BY(mutex_);
};

}  // namespace kelvane
