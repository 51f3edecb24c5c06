// ServiceQueue: the line of connection numbers for a scarce resource
// (session slots, writers, readers), and waitForService, the wait of one
// connection until its turn comes. Queues are process-wide and shared by
// all connection threads; mutex_ guards entries_ and is held only for a
// join, a leave, a change or a lookup, never while waiting.
//
// The connections that have started (tryStart) stay at the front in the
// order they started. Behind them the waiting ones go by priority (0 to 5,
// higher first), first come, first served within one; a job that waits a
// promotion interval at its level moves up one. With every job at the same
// priority the order is the order of arrival. A held job keeps its place
// in the line (places()) but is passed over: in the order of service
// (index, entries) it comes after every waiting job that is not held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"

namespace kelvane {

/// What the queue knows of a waiting job beyond its connection number, for
/// the administrator's list.
struct QueueJob {
  int connection = 0;
  std::string owner;  // the account (or declared name) that owns the job
  std::string shown;  // its user "@" peer, as the pages show it
  std::string kind;   // the command: "burnSession", "burnCopy", "blank"
  int64_t kbytes = 0;
  int priority = 2;
};

/// One entry of the line at one moment.
struct QueuePlace {
  QueueJob job;          // priority: the level it is at now, promotions included
  int place = 0;         // 0 is the front, started jobs first
  bool started = false;  // holds (or is taking) the resource
  bool held = false;
  std::chrono::seconds waited{0};  // since it joined
};

class ServiceQueue {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kLowestPriority = 0;
  static constexpr int kHighestPriority = 5;
  static constexpr int kDefaultPriority = 2;

  /// A queue of at most capacity connections (maxOpenConnections). now is
  /// the clock of waiting times (tests set their own).
  explicit ServiceQueue(int capacity, std::function<Clock::time_point()> now = Clock::now);
  ServiceQueue(const ServiceQueue&) = delete;
  ServiceQueue& operator=(const ServiceQueue&) = delete;

  /// Appends the connection at the default priority; throws "too many
  /// users at the same time" when the queue is full (and leaves it unchanged).
  void join(int connection);
  /// The same with what the list shows of the job and its priority.
  void join(const QueueJob& job);
  /// Removes the connection; nothing when it is not in the queue.
  void leave(int connection);
  /// The connection's place in the order of service (0 is the front), or
  /// count() when absent.
  int index(int connection) const;
  int count() const;
  int capacity() const { return capacity_; }
  /// The connection numbers in the order of service, at one moment.
  std::vector<int> entries() const;
  /// The whole line as the administrator sees it, held jobs at their place
  /// and cancelled ones left out.
  std::vector<QueuePlace> places() const;

  /// True, and the connection counts as started from now on, when it is
  /// waiting, not held, and at most limit connections come before it in
  /// the order of service. A started connection gives true again.
  bool tryStart(int connection, int limit);
  /// True once cancel() was called for the connection.
  bool cancelled(int connection) const;

  // Changes to a waiting job; each is false when the connection is not
  // waiting (absent, or started already).
  bool hold(int connection, bool held);
  bool cancel(int connection);
  bool setPriority(int connection, int priority);
  /// The job's level now; nullopt when it is not in the queue.
  std::optional<int> priority(int connection) const;

  /// The time a job waits at a level before it moves up one; zero: never.
  void setPromotion(std::chrono::seconds interval);

 private:
  struct Entry {
    QueueJob job;
    uint64_t arrival = 0;
    uint64_t start = 0;  // 0 while waiting
    bool held = false;
    bool cancelled = false;
    Clock::time_point joined;
    Clock::time_point levelSince;  // when the job came to its stored priority
  };
  int levelOf(const Entry& e, Clock::time_point now) const REQUIRES(mutex_);
  /// The entries in line order: started (by start), then waiting by level
  /// and arrival; serviceOrder puts held ones after the others.
  std::vector<const Entry*> ordered(bool serviceOrder) const REQUIRES(mutex_);
  Entry* find(int connection) REQUIRES(mutex_);
  const Entry* find(int connection) const REQUIRES(mutex_);

  const int capacity_;
  const std::function<Clock::time_point()> now_;
  mutable Mutex mutex_;
  std::vector<Entry> entries_ GUARDED_BY(mutex_);
  uint64_t arrivals_ GUARDED_BY(mutex_) = 0;
  uint64_t starts_ GUARDED_BY(mutex_) = 0;
  std::chrono::seconds promotion_ GUARDED_BY(mutex_){0};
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

/// waitForService's results besides 0 (the connection's turn has come).
constexpr int kServiceInput = 1;      // the client sent something (input left for the command loop)
constexpr int kServiceCancelled = 2;  // an administrator cancelled the waiting job

/// Waits until the connection may start (tryStart with limit; returns 0),
/// the client sends anything (returns kServiceInput) or the job is
/// cancelled (kServiceCancelled). Looks again every poll interval (one
/// second in the server); the client hears of every change of its place.
int waitForService(ServiceWaiter& waiter, ServiceQueue& queue, int limit,
                   std::chrono::milliseconds poll = std::chrono::seconds(1));
/// The same with a limit looked up at every poll (writers taken out of
/// service and returned change it while a job waits).
int waitForService(ServiceWaiter& waiter, ServiceQueue& queue, const std::function<int()>& limit,
                   std::chrono::milliseconds poll = std::chrono::seconds(1));

}  // namespace kelvane
