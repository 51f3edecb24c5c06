// LoginThrottle: slows down password guessing over the API. Counts failed
// log-ins per peer address in a sliding window; an address with too many
// is refused (429) until the oldest of them leaves the window. Shared by
// all connection threads; mutex_ guards failures_, which holds at most
// kMaxAddresses addresses (the oldest are forgotten first).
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
  /// How long until address may try again (zero when it may now).
  Clock::duration retryAfter(const std::string& address, Clock::time_point now);

 private:
  void dropOld(std::deque<Clock::time_point>& times, Clock::time_point now) const;

  const int maxFailures_;
  const Clock::duration window_;
  Mutex mutex_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> failures_ GUARDED_BY(mutex_);
};

}  // namespace kelvane
