// LoginThrottle: slows down password guessing, over the protocol and the
// API alike (one object per daemon). Counts failed log-ins per peer address
// in a sliding window; an address with too many is refused until the oldest
// of them leaves the window. An attempt under way counts as a possible
// failure: one that could pass the limit if all under way failed waits
// (bounded) until they are decided, so attempts side by side never get
// more tries than the limit, and users logging in at once from one address
// (a school behind one router) are only delayed, never refused. Shared by
// all connection threads; mutex_ guards entries_, which holds at most
// kMaxAddresses addresses (the oldest are forgotten first).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <string>
#include <unordered_map>

#include "base/LoginGate.h"
#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"

namespace kelvane {

class LoginThrottle : public LoginGate {
 public:
  static constexpr size_t kMaxAddresses = 10000;

  explicit LoginThrottle(int maxFailures = 5, Clock::duration window = std::chrono::minutes(1))
      : maxFailures_(maxFailures), window_(window) {}

  /// False when address had maxFailures failed log-ins within the window.
  bool allows(const std::string& address, Clock::time_point now);
  /// Records a failed log-in of address.
  void failed(const std::string& address, Clock::time_point now);
  /// Before a password is checked: false when address may not try now
  /// (its failures reached the limit, or the attempts under way stayed
  /// undecided for wait); else the attempt is under way until finished().
  bool attempt(const std::string& address, Clock::time_point now,
               Clock::duration wait = Clock::duration::zero()) override;
  /// Ends an attempt that attempt() let through; a failure is counted at now.
  void finished(const std::string& address, bool failure, Clock::time_point now) override;
  /// How long until address may try again (zero when it may now).
  Clock::duration retryAfter(const std::string& address, Clock::time_point now);

 private:
  void dropOld(std::deque<Clock::time_point>& times, Clock::time_point now) const;
  struct Entry {
    std::deque<Clock::time_point> failures;  // within the window, oldest first
    int pending = 0;                         // attempts under way
  };
  bool allowsLocked(const std::string& address, Clock::time_point now) REQUIRES(mutex_);
  void failedLocked(const std::string& address, Clock::time_point now) REQUIRES(mutex_);
  /// The address's entry with its old failures dropped; nullptr when none.
  Entry* findLocked(const std::string& address, Clock::time_point now) REQUIRES(mutex_);
  Entry& entryLocked(const std::string& address, Clock::time_point now) REQUIRES(mutex_);

  const int maxFailures_;
  const Clock::duration window_;
  Mutex mutex_;
  std::condition_variable_any decided_;  // an attempt under way ended
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace kelvane
