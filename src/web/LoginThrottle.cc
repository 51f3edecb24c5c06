/*
 * Limits failed logins per address within a sliding window. An entry holds the times of recent
 * failures and the number of attempts still pending. attempt() reserves a place before the
 * password check and finished() gives it back, so parallel attempts can't exceed the limit
 * together; a true from attempt() has to be followed by one finished(). allows() and failed() work
 * on the failures alone, without a reservation.
 */
#include "web/LoginThrottle.h"

namespace kelvane {

// Relies on the times being in order, oldest first. A failure exactly window_ old is already out.
void LoginThrottle::dropOld(std::deque<Clock::time_point>& times, Clock::time_point now) const {
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
}

bool LoginThrottle::allows(const std::string& address, Clock::time_point now) {
  MutexLock lock(mutex_);
  return allowsLocked(address, now);
}

void LoginThrottle::failed(const std::string& address, Clock::time_point now) {
  MutexLock lock(mutex_);
  failedLocked(address, now);
}

bool LoginThrottle::attempt(const std::string& address, Clock::time_point now, Clock::duration wait) {
  // The wait is measured on the real clock; now only dates the failures.
  const auto until = std::chrono::steady_clock::now() + wait;
  MutexLock lock(mutex_);
  for (;;) {
    // Looked up anew in each round: waiting releases the mutex, and another thread may have erased
    // the entry meanwhile.
    Entry& entry = entryLocked(address, now);
    const int failures = static_cast<int>(entry.failures.size());
    if (failures >= maxFailures_) {
      if (entry.pending == 0 && entry.failures.empty()) entries_.erase(address);
      return false;
    }
    // Pending attempts count as if they will fail. With a limit of 5, 3 failures and 2 pending, a
    // further attempt waits until one of the two is decided.
    if (failures + entry.pending < maxFailures_) {
      ++entry.pending;
      return true;
    }
    if (decided_.wait_until(mutex_, until) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until)
      return false;
  }
}

void LoginThrottle::finished(const std::string& address, bool failure, Clock::time_point now) {
  {
    MutexLock lock(mutex_);
    auto it = entries_.find(address);
    if (it != entries_.end() && it->second.pending > 0) --it->second.pending;
    if (failure) {
      // The entry still exists here, so failedLocked finds it without making room, even with
      // pending back at 0.
      failedLocked(address, now);
    } else if (it != entries_.end() && it->second.pending == 0 && it->second.failures.empty()) {
      entries_.erase(it);
    }
  }
  // Waiters for different addresses share decided_, so waking just one could pick a thread this
  // result doesn't concern.
  decided_.notify_all();
}

LoginThrottle::Entry* LoginThrottle::findLocked(const std::string& address, Clock::time_point now) {
  auto it = entries_.find(address);
  if (it == entries_.end()) return nullptr;
  dropOld(it->second.failures, now);
  return &it->second;
}

LoginThrottle::Entry& LoginThrottle::entryLocked(const std::string& address, Clock::time_point now) {
  if (Entry* entry = findLocked(address, now)) return *entry;
  if (entries_.size() >= kMaxAddresses) {
    // Make room: first whatever has nothing left in the window, else the
    // address whose last failure is the oldest. Attempts under way stay.
    for (auto it = entries_.begin(); it != entries_.end();) {
      dropOld(it->second.failures, now);
      it = it->second.failures.empty() && it->second.pending == 0 ? entries_.erase(it) : std::next(it);
    }
    if (entries_.size() >= kMaxAddresses) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.pending > 0 || it->second.failures.empty()) continue;
        if (oldest == entries_.end() || it->second.failures.back() < oldest->second.failures.back())
          oldest = it;
      }
      // When each entry has an attempt pending there is no candidate, and the map grows past
      // kMaxAddresses instead of losing a reservation.
      if (oldest != entries_.end()) entries_.erase(oldest);
    }
  }
  return entries_[address];
}

bool LoginThrottle::allowsLocked(const std::string& address, Clock::time_point now) {
  Entry* entry = findLocked(address, now);
  if (!entry) return true;
  // Drops entries that carry no information, so a mere query also shrinks the map.
  if (entry->failures.empty() && entry->pending == 0) {
    entries_.erase(address);
    return true;
  }
  return static_cast<int>(entry->failures.size()) < maxFailures_;
}

void LoginThrottle::failedLocked(const std::string& address, Clock::time_point now) {
  std::deque<Clock::time_point>& times = entryLocked(address, now).failures;
  // Keeps the latest maxFailures_ times; older ones can't change the answer.
  times.push_back(now);
  while (static_cast<int>(times.size()) > maxFailures_) times.pop_front();
}

LoginThrottle::Clock::duration LoginThrottle::retryAfter(const std::string& address, Clock::time_point now) {
  MutexLock lock(mutex_);
  Entry* entry = findLocked(address, now);
  if (!entry || static_cast<int>(entry->failures.size()) < maxFailures_) return Clock::duration::zero();
  // The address is free again once its oldest kept failure leaves the window: with a 60 s window
  // and that failure 20 s ago, 40 s remain.
  return entry->failures.front() + window_ - now;
}

}  // namespace kelvane
