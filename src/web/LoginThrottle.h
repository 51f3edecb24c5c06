// LoginThrottle: slows down password guessing, over the protocol and the
// API alike (one object per daemon). Counts failed log-ins per peer address
// in a sliding window; an address with too many is refused until the oldest
// of them leaves the window. An attempt counts as failed from its start
// (attempt), so attempts made side by side cannot pass the limit; a
// success gives its count back. Shared by all connection threads; mutex_
// guards failures_, which holds at most kMaxAddresses addresses (the
// oldest are forgotten first).
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"

namespace kelvane {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxAddresses = 10000;

  explicit LoginThrottle(int maxFailures = 5, Clock::duration window = std::chrono::minutes(1))
      : maxFailures_(maxFailures), window_(window) {}

  /// False when address had maxFailures failed log-ins within the window.
  bool allows(const std::string& address, Clock::time_point now);
  /// Records a failed log-in of address.
  void failed(const std::string& address, Clock::time_point now);
  /// Before a password is checked: false when address may not try now;
  /// else the attempt is counted as failed at once, in the same step.
  bool attempt(const std::string& address, Clock::time_point now);
  /// The attempt of address counted at when went well: its count goes.
  void succeeded(const std::string& address, Clock::time_point when);
  /// How long until address may try again (zero when it may now).
  Clock::duration retryAfter(const std::string& address, Clock::time_point now);

 private:
  void dropOld(std::deque<Clock::time_point>& times, Clock::time_point now) const;
  bool allowsLocked(const std::string& address, Clock::time_point now) REQUIRES(mutex_);
  void failedLocked(const std::string& address, Clock::time_point now) REQUIRES(mutex_);

  const int maxFailures_;
  const Clock::duration window_;
  Mutex mutex_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> failures_ GUARDED_BY(mutex_);
};

}  // namespace kelvane
