// FigureSamples: the machine's figures over the last hours (writers at work,
// connections waiting for one, the spool in use against its limit), one
// sample every few minutes, for the status page's small pictures. Samples
// are taken from the figures the status documents collect anyway, at most
// one per interval, and kept in a small text file in the log directory so
// that a restart does not lose them: one line per sample,
// "<time> <busy writers> <writers> <waiting> <spool KB> <spool limit KB>".
// Any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"

namespace kelvane {

struct StatusFigures;

class FigureSamples {
 public:
  struct Sample {
    time_t at = 0;
    int busyWriters = 0;
    int writers = 0;
    int waiting = 0;
    int64_t spoolKBytes = 0;
    int64_t spoolLimitKBytes = 0;
    bool operator==(const Sample&) const = default;
  };

  static constexpr time_t kInterval = 300;    // seconds between two samples
  static constexpr time_t kKept = 24 * 3600;  // how far back they go

  /// The samples of file (a missing or broken file is none; broken lines
  /// are skipped); an empty path keeps them in memory only.
  explicit FigureSamples(std::string file = "");
  FigureSamples(const FigureSamples&) = delete;
  FigureSamples& operator=(const FigureSamples&) = delete;

  /// Takes a sample of f at f.now when the last one is kInterval old (or
  /// there is none), drops those older than kKept and rewrites the file.
  /// Figures of a standing configuration error are no sample.
  void offer(const StatusFigures& f);
  /// The samples, oldest first.
  std::vector<Sample> samples() const;

 private:
  void save() REQUIRES(mutex_);

  const std::string file_;
  mutable Mutex mutex_;
  std::deque<Sample> samples_ GUARDED_BY(mutex_);
};

}  // namespace kelvane
