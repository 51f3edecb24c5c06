// Pacer: holds a simulated transfer to a rate, as a drive writing at a given
// speed would. A rate of 0 means as fast as possible. Owned by one transfer.
#pragma once

#include <chrono>

namespace kelvane::vdrive {

class Pacer {
 public:
  /// rate in bytes per second; 0 for no pacing.
  explicit Pacer(double rate);
  /// Milliseconds until bytes more may be counted as done (0 when now).
  int waitMs(long long bytes) const;
  /// Counts bytes as done, sleeping first as long as the rate requires.
  void advance(long long bytes);
  /// Seconds since the transfer began.
  double elapsed() const;
  /// Bytes counted so far.
  long long done() const { return done_; }

 private:
  using Clock = std::chrono::steady_clock;
  double rate_;
  Clock::time_point start_;
  long long done_ = 0;
};

}  // namespace kelvane::vdrive
