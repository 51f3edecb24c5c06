// ServiceQueue: a first-come, first-served line of connection numbers for a
// scarce resource (session slots, writers, readers), and waitForService, the
// wait of one connection until its turn comes. Queues are process-wide and
// shared by all connection threads; mutex_ guards entries_ and is held only
// for a join, a leave or a lookup, never while waiting.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"

namespace kelvane {

class ServiceQueue {
 public:
  /// A queue of at most capacity connections (maxOpenConnections).
  explicit ServiceQueue(int capacity);
  ServiceQueue(const ServiceQueue&) = delete;
  ServiceQueue& operator=(const ServiceQueue&) = delete;

  /// Appends the connection; throws "too many users at the same time" when
  /// the queue is full (and leaves it unchanged).
  void join(int connection);
  /// Removes the connection; nothing when it is not in the queue.
  void leave(int connection);
  /// The connection's place (0 is the front), or count() when absent.
  int index(int connection) const;
  int count() const;
  int capacity() const { return capacity_; }
  /// The connection numbers in order of arrival, at one moment.
  std::vector<int> entries() const;

 private:
  const int capacity_;
  mutable Mutex mutex_;
  std::vector<int> entries_ GUARDED_BY(mutex_);  // in order of arrival
};

/// What waitForService needs from the connection that waits.
class ServiceWaiter {
 public:
  virtual ~ServiceWaiter() = default;
  /// The connection number used in the queue.
  virtual int connectionId() const = 0;
  /// Tells the client its place: HINT "rank N" (1 means next).
  virtual void sendRank(int placesToGo) = 0;
  /// True when the client may be gone (burning offline): no input is watched.
  virtual bool burnsOffline() const = 0;
  /// True when client input arrives within timeout; the input stays unread.
  virtual bool inputWithin(std::chrono::milliseconds timeout) = 0;
  /// Sleeps for the interval (offline waits).
  virtual void pause(std::chrono::milliseconds interval) = 0;
};

/// Waits until the connection's place in queue is at most limit (returns 0)
/// or the client sends anything (returns 1, input left for the command loop).
/// Looks again every poll interval (one second in the server).
int waitForService(ServiceWaiter& waiter, ServiceQueue& queue, int limit,
                   std::chrono::milliseconds poll = std::chrono::seconds(1));

}  // namespace kelvane
