#include "web/LoginThrottle.h"

namespace kelvane {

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

bool LoginThrottle::attempt(const std::string& address, Clock::time_point now) {
  MutexLock lock(mutex_);
  if (!allowsLocked(address, now)) return false;
  failedLocked(address, now);
  return true;
}

void LoginThrottle::succeeded(const std::string& address, Clock::time_point when) {
  MutexLock lock(mutex_);
  auto it = failures_.find(address);
  if (it == failures_.end()) return;
  std::deque<Clock::time_point>& times = it->second;
  for (auto t = times.end(); t != times.begin();) {
    --t;
    if (*t == when) {
      times.erase(t);
      break;
    }
  }
  if (times.empty()) failures_.erase(it);
}

bool LoginThrottle::allowsLocked(const std::string& address, Clock::time_point now) {
  auto it = failures_.find(address);
  if (it == failures_.end()) return true;
  dropOld(it->second, now);
  if (it->second.empty()) {
    failures_.erase(it);
    return true;
  }
  return static_cast<int>(it->second.size()) < maxFailures_;
}

void LoginThrottle::failedLocked(const std::string& address, Clock::time_point now) {
  if (failures_.size() >= kMaxAddresses && !failures_.count(address)) {
    // Make room: first whatever has left the window, else the address whose
    // last failure is the oldest.
    for (auto it = failures_.begin(); it != failures_.end();) {
      dropOld(it->second, now);
      it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
    if (failures_.size() >= kMaxAddresses) {
      auto oldest = failures_.begin();
      for (auto it = failures_.begin(); it != failures_.end(); ++it)
        if (it->second.back() < oldest->second.back()) oldest = it;
      failures_.erase(oldest);
    }
  }
  auto& times = failures_[address];
  dropOld(times, now);
  times.push_back(now);
  while (static_cast<int>(times.size()) > maxFailures_) times.pop_front();
}

LoginThrottle::Clock::duration LoginThrottle::retryAfter(const std::string& address, Clock::time_point now) {
  MutexLock lock(mutex_);
  auto it = failures_.find(address);
  if (it == failures_.end()) return Clock::duration::zero();
  dropOld(it->second, now);
  if (static_cast<int>(it->second.size()) < maxFailures_) return Clock::duration::zero();
  return it->second.front() + window_ - now;
}

}  // namespace kelvane
