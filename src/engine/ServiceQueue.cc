/*
 * Keeps started and waiting connections in one vector and works out their order afresh at each
 * lookup, from start number, held flag, level and arrival. A connection joins, waits in
 * waitForService until tryStart marks it started, and has to leave when done, since a started
 * entry goes on filling a place. Changes to a waiting job only set fields under mutex_; the
 * waiting thread finds them at its next poll, as nothing wakes it.
 */
#include "engine/ServiceQueue.h"

#include <algorithm>

#include "base/Exception.h"
#include "base/Log.h"

namespace kelvane {

ServiceQueue::ServiceQueue(int capacity, std::function<Clock::time_point()> now)
    : capacity_(capacity), now_(std::move(now)) {}

void ServiceQueue::join(int connection) {
  QueueJob job;
  job.connection = connection;
  join(job);
}

void ServiceQueue::join(const QueueJob& job) {
  const Clock::time_point now = now_();
  MutexLock lock(mutex_);
  if (static_cast<int>(entries_.size()) >= capacity_) throw Exception("too many users at the same time");
  Entry e;
  e.job = job;
  e.job.priority = std::clamp(job.priority, kLowestPriority, kHighestPriority);
  e.arrival = ++arrivals_;
  e.joined = e.levelSince = now;
  entries_.push_back(std::move(e));
}

void ServiceQueue::leave(int connection) {
  MutexLock lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.job.connection == connection; });
  if (it != entries_.end()) entries_.erase(it);
}

ServiceQueue::Entry* ServiceQueue::find(int connection) {
  for (Entry& e : entries_)
    if (e.job.connection == connection) return &e;
  return nullptr;
}

const ServiceQueue::Entry* ServiceQueue::find(int connection) const {
  for (const Entry& e : entries_)
    if (e.job.connection == connection) return &e;
  return nullptr;
}

// Promotion is worked out on reading and never stored, so no timer is needed. With an interval of
// 60 s, priority 1 and 150 s since levelSince, the division drops the remainder and gives 2 steps,
// so level 3. A held job goes on gaining levels.
int ServiceQueue::levelOf(const Entry& e, Clock::time_point now) const {
  if (e.start != 0 || promotion_.count() <= 0 || e.job.priority >= kHighestPriority) return e.job.priority;
  const auto steps = (now - e.levelSince) / promotion_;
  return static_cast<int>(std::min<int64_t>(kHighestPriority, e.job.priority + static_cast<int64_t>(steps)));
}

// The pointers lead into entries_, so use them only while the mutex is held and before an entry is
// added or removed.
std::vector<const ServiceQueue::Entry*> ServiceQueue::ordered(bool serviceOrder) const {
  const Clock::time_point now = now_();
  std::vector<std::pair<int, const Entry*>> sorted;
  sorted.reserve(entries_.size());
  // Levels are taken once, for one moment, so that a promotion falling due during the sort cannot
  // make comparisons contradict each other.
  for (const Entry& e : entries_) sorted.emplace_back(levelOf(e, now), &e);
  std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
    const Entry& x = *a.second;
    const Entry& y = *b.second;
    if ((x.start != 0) != (y.start != 0)) return x.start != 0;
    if (x.start != 0) return x.start < y.start;
    if (serviceOrder && x.held != y.held) return !x.held;
    if (a.first != b.first) return a.first > b.first;
    return x.arrival < y.arrival;
  });
  std::vector<const Entry*> out;
  out.reserve(sorted.size());
  for (const auto& s : sorted) out.push_back(s.second);
  return out;
}

int ServiceQueue::index(int connection) const {
  MutexLock lock(mutex_);
  std::vector<const Entry*> line = ordered(true);
  for (size_t i = 0; i < line.size(); ++i)
    if (line[i]->job.connection == connection) return static_cast<int>(i);
  return static_cast<int>(line.size());
}

int ServiceQueue::count() const {
  MutexLock lock(mutex_);
  return static_cast<int>(entries_.size());
}

std::vector<int> ServiceQueue::entries() const {
  MutexLock lock(mutex_);
  std::vector<int> ids;
  for (const Entry* e : ordered(true)) ids.push_back(e->job.connection);
  return ids;
}

std::vector<QueuePlace> ServiceQueue::places() const {
  const Clock::time_point now = now_();
  MutexLock lock(mutex_);
  std::vector<QueuePlace> out;
  int place = 0;
  for (const Entry* e : ordered(false)) {
    if (e->cancelled) continue;  // on its way out: its client is being told
    QueuePlace p;
    p.job = e->job;
    p.job.priority = levelOf(*e, now);
    // Counted here rather than taken from the line, so a cancelled job leaves no gap in the
    // numbers.
    p.place = place++;
    p.started = e->start != 0;
    p.held = e->held;
    p.waited = std::chrono::duration_cast<std::chrono::seconds>(now - e->joined);
    out.push_back(std::move(p));
  }
  return out;
}

// The place is checked and the start marked under one lock, so two threads cannot both take the
// last room. Started entries fill the front places: with limit 1 and one job started, the next
// stands at 1 and may start, the one after at 2 may not.
bool ServiceQueue::tryStart(int connection, int limit) {
  MutexLock lock(mutex_);
  Entry* me = find(connection);
  if (!me) return false;
  if (me->start != 0) return true;
  if (me->held || me->cancelled) return false;
  std::vector<const Entry*> line = ordered(true);
  const int at = static_cast<int>(std::find(line.begin(), line.end(), me) - line.begin());
  if (at > limit) return false;
  me->start = ++starts_;
  return true;
}

bool ServiceQueue::cancelled(int connection) const {
  MutexLock lock(mutex_);
  const Entry* e = find(connection);
  return e && e->cancelled;
}

bool ServiceQueue::hold(int connection, bool held) {
  MutexLock lock(mutex_);
  Entry* e = find(connection);
  if (!e || e->start != 0) return false;
  e->held = held;
  return true;
}

// Only marks the entry: it still counts in index and count until its connection leaves, so those
// behind move up only then.
bool ServiceQueue::cancel(int connection) {
  MutexLock lock(mutex_);
  Entry* e = find(connection);
  if (!e || e->start != 0) return false;
  e->cancelled = true;
  return true;
}

bool ServiceQueue::setPriority(int connection, int priority) {
  const Clock::time_point now = now_();
  MutexLock lock(mutex_);
  Entry* e = find(connection);
  if (!e || e->start != 0) return false;
  e->job.priority = std::clamp(priority, kLowestPriority, kHighestPriority);
  // Restarts the promotion interval; otherwise time already waited could lift the new priority at
  // once. joined stays, so the waiting time shown runs on.
  e->levelSince = now;
  return true;
}

std::optional<int> ServiceQueue::priority(int connection) const {
  const Clock::time_point now = now_();
  MutexLock lock(mutex_);
  const Entry* e = find(connection);
  if (!e) return std::nullopt;
  return levelOf(*e, now);
}

// Applies to time already waited too, since levels are worked out from levelSince at each lookup.
void ServiceQueue::setPromotion(std::chrono::seconds interval) {
  MutexLock lock(mutex_);
  promotion_ = interval;
}

int waitForService(ServiceWaiter& waiter, ServiceQueue& queue, int limit, std::chrono::milliseconds poll) {
  return waitForService(
      waiter, queue, [limit] { return limit; }, poll);
}

// The entry stays in the queue whatever the result, so the caller has to call leave.
int waitForService(ServiceWaiter& waiter, ServiceQueue& queue, const std::function<int()>& limitNow,
                   std::chrono::milliseconds poll) {
  Log& log = Log::get();
  int limit = limitNow();
  log.log(2, "Server::waitForService " + std::to_string(limit));
  const int id = waiter.connectionId();
  int index = queue.index(id);
  auto granted = [&] {
    log.log(2, "Server::waitForService " + std::to_string(index) + " <= " + std::to_string(limit));
    return 0;
  };
  // Asked first because tryStart refuses a cancelled job just like one whose turn has not come;
  // without this it would wait out a poll.
  if (queue.cancelled(id)) return kServiceCancelled;
  if (queue.tryStart(id, limit)) return granted();
  int previous = -1;  // so that the first round reports
  for (;;) {
    // A place that changes either way is told: a job of a higher priority
    // may come in ahead, a held one ahead is passed over.
    if (index - limit != previous && index > limit) {
      // A held job can stand within the limit and still be refused; it is told no rank then, as
      // the number would be 0 or less.
      log.log(3, "Server::waitForService until " + std::to_string(limit + 1) + " now " +
                     std::to_string(index + 1));
      waiter.sendRank(index - limit);
      previous = index - limit;
    }
    bool input = false;
    if (waiter.burnsOffline())
      waiter.pause(poll);
    else
      input = waiter.inputWithin(poll);
    index = queue.index(id);
    limit = limitNow();
    // Input wins over a cancellation or a free place found in the same round.
    if (input) {
      log.log(2, "Server::waitForService cancelled");
      return kServiceInput;
    }
    if (queue.cancelled(id)) {
      log.log(2, "Server::waitForService cancelled by an administrator");
      return kServiceCancelled;
    }
    if (queue.tryStart(id, limit)) return granted();
  }
}

}  // namespace kelvane
