/*
 * Keeps a queue of accepted request times for each peer, oldest first, and lets a request pass
 * while fewer than maxRequests_ of them lie within the window.
 */
#include "net/PeerRateLimit.h"

namespace kelvane {

PeerRateLimit::PeerRateLimit(int maxRequests, std::chrono::seconds window)
    : maxRequests_(maxRequests), window_(window) {}

bool PeerRateLimit::allow(const std::string& peer, Clock::time_point now) {
  if (maxRequests_ <= 0) return true;
  MutexLock lock(mutex_);
  // A whole sweep only now and then: many callers must not make each call
  // walk the table.
  if (now - lastSweep_ >= window_) {
    forgetOld(now);
    lastSweep_ = now;
  }
  // Taken after the sweep, which may erase this peer's entry and would leave the reference
  // dangling.
  std::deque<Clock::time_point>& times = requests_[peer];
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
  if (static_cast<int>(times.size()) >= maxRequests_) return false;
  times.push_back(now);
  return true;
}

size_t PeerRateLimit::peers() const {
  MutexLock lock(mutex_);
  return requests_.size();
}

void PeerRateLimit::forgetOld(Clock::time_point now) {
  for (auto it = requests_.begin(); it != requests_.end();) {
    std::deque<Clock::time_point>& times = it->second;
    while (!times.empty() && now - times.front() >= window_) times.pop_front();
    // erase() returns the next entry, so the walk survives removals.
    it = times.empty() ? requests_.erase(it) : std::next(it);
  }
}

}  // namespace kelvane
