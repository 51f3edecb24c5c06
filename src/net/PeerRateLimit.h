// PeerRateLimit: how many requests of one kind each peer address may make
// in a sliding window (a few account registrations a minute, say). Shared by
// the connection threads; mutex_ guards the table. The table forgets a peer
// once its window has passed, so it stays as small as the recent callers.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"

namespace kelvane {

class PeerRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  /// At most maxRequests per peer within any window; 0 or less: no limit.
  PeerRateLimit(int maxRequests, std::chrono::seconds window);
  PeerRateLimit(const PeerRateLimit&) = delete;
  PeerRateLimit& operator=(const PeerRateLimit&) = delete;

  /// Counts a request of peer at now; false (and not counted) when the
  /// peer already made maxRequests within the window before now.
  bool allow(const std::string& peer, Clock::time_point now = Clock::now());

  /// Peers the table holds (tests).
  size_t peers() const;

 private:
  /// Drops every time stamp older than the window, and peers left with none.
  void forgetOld(Clock::time_point now) REQUIRES(mutex_);

  const int maxRequests_;
  const std::chrono::seconds window_;
  mutable Mutex mutex_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> requests_ GUARDED_BY(mutex_);
  Clock::time_point lastSweep_ GUARDED_BY(mutex_){};
};

}  // namespace kelvane
