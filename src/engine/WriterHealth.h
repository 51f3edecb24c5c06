// WriterHealth: how each writer has done, so that a drive that wears out is
// seen and taken out of service before it spoils more discs. Per writer:
// its writes, write errors and failed verifications since the start and in
// total, the failures in a row, and whether it is out of service. The
// totals and the marks are kept across restarts in a file of the log
// directory, one line per writer by its address ("0,1,0 writes errors
// verifyFailures inRow outOfService"), so that a drive that changes its
// place in the configuration keeps its figures. Shared by every connection
// thread and the status pages; mutex_ guards the figures and the file.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"

namespace kelvane {

class DriveStatusTable;

struct WriterCounts {
  long writes = 0;  // discs written, good or bad
  long writeErrors = 0;
  long verifyFailures = 0;
};

/// One writer's figures at one moment.
struct WriterHealthReading {
  WriterCounts sinceStart;
  WriterCounts total;
  int failuresInRow = 0;
  bool outOfService = false;
};

class WriterHealth {
 public:
  enum class Outcome { kWritten, kWriteError, kVerifyFailure };
  static constexpr const char* kFileName = "writerCounters";

  /// writers: the table whose entries go out of service with the marks.
  explicit WriterHealth(DriveStatusTable& writers);
  WriterHealth(const WriterHealth&) = delete;
  WriterHealth& operator=(const WriterHealth&) = delete;

  /// Reads the file of logDir for the writers at addresses (in their
  /// order; the figures since the start stay), and marks the table's
  /// entries out of service as the file says. A missing or unreadable file
  /// or line counts as zero. Called at every start of the engine.
  void open(const std::string& logDir, const std::vector<std::string>& addresses);
  /// Counts a disc written on the writer; a failure that makes
  /// failuresToOutOfService in a row (0: never) takes it out of service.
  /// True when this outcome took it out. Saved at once.
  bool record(int writer, Outcome outcome, int failuresToOutOfService);
  /// Takes the writer out of service or returns it (its failures in a row
  /// start again from 0); saved at once. What an administrator's command
  /// calls.
  void setOutOfService(int writer, bool out);
  WriterHealthReading read(int writer) const;

 private:
  void save() REQUIRES(mutex_);

  static constexpr size_t kWriters = 10;
  DriveStatusTable& writers_;
  mutable Mutex mutex_;
  std::string path_ GUARDED_BY(mutex_);
  std::vector<std::string> addresses_ GUARDED_BY(mutex_);
  std::array<WriterHealthReading, kWriters> figures_ GUARDED_BY(mutex_);
};

}  // namespace kelvane
