// QueueEstimate: when the connections waiting for a writer may expect their
// turn. Each writer is free after what is left of its job (from its progress
// and its write rate); the waiting connections then take the writer that is
// free first, in the order of the queue, each for one whole job. Pure
// functions of the values given; used by the status documents and page.
#pragma once

#include <vector>

namespace kelvane {

class QueueEstimate {
 public:
  /// What a writer is doing, as its status entry and its rates tell.
  struct Writer {
    int state = 0;    // the drive state (0 free ... 6 verifying)
    int percent = 0;  // progress of the current step
    double rate = 0;  // percent per second of its writing; 0: not known
  };

  /// A job of which nothing is known yet (no rate was ever measured) is
  /// taken to need this long.
  static constexpr double kAssumedJobSeconds = 600;

  /// The seconds of one whole job at the typical rate (percent per second;
  /// 0 or less: kAssumedJobSeconds).
  static double jobSeconds(double typicalRate);
  /// Seconds until the writer is free. jobSeconds stands for a whole job
  /// when the writer's own rate is not known.
  static double remainingSeconds(const Writer& writer, double jobSeconds);
  /// Seconds until each of `waiting` connections (in queue order) gets a
  /// writer; empty when there are no writers.
  static std::vector<double> waits(const std::vector<Writer>& writers, int waiting, double jobSeconds);
};

}  // namespace kelvane
