#include "engine/ServiceQueue.h"

#include <algorithm>

#include "base/Exception.h"
#include "base/Log.h"

namespace kelvane {

ServiceQueue::ServiceQueue(int capacity) : capacity_(capacity) {}

void ServiceQueue::join(int connection) {
  MutexLock lock(mutex_);
  if (static_cast<int>(entries_.size()) >= capacity_) throw Exception("too many users at the same time");
  entries_.push_back(connection);
}

void ServiceQueue::leave(int connection) {
  MutexLock lock(mutex_);
  auto it = std::find(entries_.begin(), entries_.end(), connection);
  if (it != entries_.end()) entries_.erase(it);
}

int ServiceQueue::index(int connection) const {
  MutexLock lock(mutex_);
  auto it = std::find(entries_.begin(), entries_.end(), connection);
  return static_cast<int>(it - entries_.begin());
}

int ServiceQueue::count() const {
  MutexLock lock(mutex_);
  return static_cast<int>(entries_.size());
}

std::vector<int> ServiceQueue::entries() const {
  MutexLock lock(mutex_);
  return entries_;
}

int waitForService(ServiceWaiter& waiter, ServiceQueue& queue, int limit, std::chrono::milliseconds poll) {
  Log& log = Log::get();
  log.log(2, "Server::waitForService " + std::to_string(limit));
  const int id = waiter.connectionId();
  int index = queue.index(id);
  auto granted = [&] {
    log.log(2, "Server::waitForService " + std::to_string(index) + " <= " + std::to_string(limit));
    return 0;
  };
  if (index <= limit) return granted();
  int previous = index + 1;  // so that the first round reports
  for (;;) {
    if (index < previous) {
      log.log(3, "Server::waitForService until " + std::to_string(limit + 1) + " now " +
                     std::to_string(index + 1));
      waiter.sendRank(index - limit);
      previous = index;
    }
    bool cancelled = false;
    if (waiter.burnsOffline())
      waiter.pause(poll);
    else
      cancelled = waiter.inputWithin(poll);
    index = queue.index(id);
    if (cancelled) {
      log.log(2, "Server::waitForService cancelled");
      return 1;
    }
    if (index <= limit) return granted();
  }
}

}  // namespace kelvane
