#include "engine/ServiceQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Exception.h"

namespace kelvane {
namespace {

using std::chrono::milliseconds;

// A waiting connection whose polls follow a script: at each poll the front
// connection may leave ('L'), the client may type ('I') or nothing happens
// ('.'). Polls beyond the script do nothing.
class FakeWaiter : public ServiceWaiter {
 public:
  FakeWaiter(ServiceQueue& queue, int id, bool offline, std::string script)
      : queue_(queue), id_(id), offline_(offline), script_(std::move(script)) {}
  int connectionId() const override { return id_; }
  void sendRank(int places) override { ranks.push_back(places); }
  bool burnsOffline() const override { return offline_; }
  bool inputWithin(milliseconds) override {
    ++inputPolls;
    return step();
  }
  void pause(milliseconds) override { step(); }

  std::vector<int> ranks;
  int inputPolls = 0;
  size_t polls = 0;

 private:
  bool step() {
    char event = polls < script_.size() ? script_[polls] : '.';
    ++polls;
    if (event == 'L') queue_.leave(front_++);
    return event == 'I';
  }
  ServiceQueue& queue_;
  int id_;
  bool offline_;
  std::string script_;
  int front_ = 1;  // the connections ahead are numbered from 1
};

std::string joinError(ServiceQueue& queue, int id) {
  try {
    queue.join(id);
  } catch (const Exception& e) {
    return e.message();
  }
  return "";
}

TEST(ServiceQueueTest, JoinLeaveAndIndexKeepArrivalOrder) {
  ServiceQueue queue(3);
  queue.join(7);
  queue.join(3);
  queue.join(9);
  EXPECT_EQ("too many users at the same time", joinError(queue, 11));
  EXPECT_EQ(3, queue.count());  // the full queue is unchanged
  EXPECT_EQ(3, queue.index(11));
  queue.leave(42);  // never joined: nothing changes
  EXPECT_EQ(3, queue.count());
  EXPECT_EQ(1, queue.index(3));
  queue.leave(7);
  EXPECT_EQ(0, queue.index(3));
  EXPECT_EQ(1, queue.index(9));
  EXPECT_EQ(2, queue.index(7));  // absent: the count
  EXPECT_EQ("", joinError(queue, 11));
  EXPECT_EQ(2, queue.index(11));
  EXPECT_EQ((std::vector<int>{3, 9, 11}), queue.entries());
}

TEST(ServiceQueueTest, WaitsWithRankHintsUntilTurnOrCancel) {
  struct Case {
    const char* name;
    int ahead;  // connections that joined before the waiter
    int limit;
    bool offline;
    const char* script;
    int expectedResult;
    std::vector<int> expectedRanks;
    size_t expectedPolls;
  } cases[] = {
      {"within limit: no wait", 1, 1, false, "", 0, {}, 0},
      {"two ahead, one drive", 2, 0, false, ".L.L", 0, {2, 1}, 4},
      {"two ahead, two drives", 2, 1, false, "..L", 0, {1}, 3},
      {"one leaves per poll", 2, 0, false, "LL", 0, {2, 1}, 2},
      {"offline: sleeps, still moves up", 2, 0, true, "L.L", 0, {2, 1}, 3},
      {"offline: input is not watched", 2, 0, true, "IIL.L", 0, {2, 1}, 5},
      {"client input cancels", 2, 0, false, "L.I", 1, {2, 1}, 3},
      {"input at the first poll cancels", 1, 0, false, "I", 1, {1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceQueue queue(10);
    for (int id = 1; id <= c.ahead; ++id) queue.join(id);
    const int me = 100;
    queue.join(me);
    FakeWaiter waiter(queue, me, c.offline, c.script);
    EXPECT_EQ(c.expectedResult, waitForService(waiter, queue, c.limit, milliseconds(1)));
    EXPECT_EQ(c.expectedRanks, waiter.ranks);
    EXPECT_EQ(c.expectedPolls, waiter.polls);
    if (c.offline) {
      EXPECT_EQ(0, waiter.inputPolls);
    }
    EXPECT_LT(queue.index(me), queue.count());  // the caller leaves, not the wait
  }
}

// A queue on a clock the test moves.
struct ClockedQueue {
  ServiceQueue::Clock::time_point now{};
  ServiceQueue queue{10, [this] { return now; }};
  void join(int id, int priority) {
    QueueJob job;
    job.connection = id;
    job.priority = priority;
    queue.join(job);
  }
};

TEST(ServiceQueueTest, PrioritiesOrderTheWaitingBehindThoseThatStarted) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> joins;  // connection, priority, in order of arrival
    int started;                             // how many of the first arrivals started before the rest came
    std::vector<int> expected;               // order of service
  } cases[] = {
      {"one level: arrival", {{1, 2}, {2, 2}, {3, 2}}, 0, {1, 2, 3}},
      {"higher first", {{1, 1}, {2, 2}, {3, 5}, {4, 0}}, 0, {3, 2, 1, 4}},
      {"same level by arrival", {{1, 3}, {2, 4}, {3, 3}, {4, 4}}, 0, {2, 4, 1, 3}},
      {"a started job stays in front", {{1, 0}, {2, 5}, {3, 1}}, 1, {1, 2, 3}},
      {"out of range is clamped", {{1, 9}, {2, -4}, {3, 5}}, 0, {1, 3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedQueue q;
    for (size_t i = 0; i < c.joins.size(); ++i) {
      q.join(c.joins[i].first, c.joins[i].second);
      if (static_cast<int>(i) < c.started) {
        EXPECT_TRUE(q.queue.tryStart(c.joins[i].first, 0));
      }
    }
    EXPECT_EQ(c.expected, q.queue.entries());
    for (size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_EQ(static_cast<int>(i), q.queue.index(c.expected[i]));
  }
}

TEST(ServiceQueueTest, TryStartTakesOnlyTheFrontAndPassesOverHeldJobs) {
  ClockedQueue q;
  q.join(1, 2);
  q.join(2, 2);
  q.join(3, 2);
  EXPECT_FALSE(q.queue.tryStart(2, 0));  // 1 is ahead
  EXPECT_TRUE(q.queue.hold(1, true));
  EXPECT_TRUE(q.queue.tryStart(2, 0));   // 1 is held: passed over
  EXPECT_TRUE(q.queue.tryStart(2, 0));   // started stays started
  EXPECT_FALSE(q.queue.tryStart(1, 5));  // held: never, whatever the room
  // The held job keeps its place in the list, behind the started one.
  std::vector<QueuePlace> places = q.queue.places();
  ASSERT_EQ(3u, places.size());
  EXPECT_EQ(2, places[0].job.connection);
  EXPECT_TRUE(places[0].started);
  EXPECT_EQ(1, places[1].job.connection);
  EXPECT_TRUE(places[1].held);
  EXPECT_EQ(3, places[2].job.connection);
  // In the order of service it comes last; released, it is next again.
  EXPECT_EQ((std::vector<int>{2, 3, 1}), q.queue.entries());
  EXPECT_TRUE(q.queue.hold(1, false));
  EXPECT_EQ((std::vector<int>{2, 1, 3}), q.queue.entries());
  // A started job, or one not there, cannot be changed.
  EXPECT_FALSE(q.queue.hold(2, true));
  EXPECT_FALSE(q.queue.cancel(2));
  EXPECT_FALSE(q.queue.setPriority(2, 5));
  EXPECT_FALSE(q.queue.hold(42, true));
  EXPECT_FALSE(q.queue.cancel(42));
  EXPECT_EQ(std::nullopt, q.queue.priority(42));
  // Cancelled, a job is never started.
  EXPECT_TRUE(q.queue.cancel(3));
  EXPECT_TRUE(q.queue.cancelled(3));
  EXPECT_FALSE(q.queue.tryStart(3, 5));
  EXPECT_FALSE(q.queue.cancelled(1));
  // The administrator's list no longer shows it while its wait ends.
  places = q.queue.places();
  ASSERT_EQ(2u, places.size());
  EXPECT_EQ(1, places[1].job.connection);
}

TEST(ServiceQueueTest, ALongWaitMovesAJobUpOneLevelPerInterval) {
  ClockedQueue q;
  q.queue.setPromotion(std::chrono::seconds(60));
  q.join(1, 0);
  q.now += std::chrono::seconds(30);
  q.join(2, 1);
  EXPECT_EQ((std::vector<int>{2, 1}), q.queue.entries());
  q.now += std::chrono::seconds(30);  // 1 has waited 60 s: level 1, and came first
  EXPECT_EQ(1, q.queue.priority(1));
  EXPECT_EQ(1, q.queue.priority(2));
  EXPECT_EQ((std::vector<int>{1, 2}), q.queue.entries());
  q.now += std::chrono::seconds(600);  // far beyond: capped at the highest
  EXPECT_EQ(ServiceQueue::kHighestPriority, q.queue.priority(1));
  EXPECT_EQ(ServiceQueue::kHighestPriority, q.queue.places()[0].job.priority);
  EXPECT_EQ(std::chrono::seconds(660), q.queue.places()[0].waited);
  // A level that is set counts its waiting from then on.
  EXPECT_TRUE(q.queue.setPriority(1, 0));
  EXPECT_EQ(0, q.queue.priority(1));
  q.now += std::chrono::seconds(59);
  EXPECT_EQ(0, q.queue.priority(1));
  q.now += std::chrono::seconds(1);
  EXPECT_EQ(1, q.queue.priority(1));
  // Without an interval nothing moves.
  q.queue.setPromotion(std::chrono::seconds(0));
  EXPECT_EQ(0, q.queue.priority(1));
}

TEST(ServiceQueueTest, WaitTellsEveryChangeOfPlaceAndEndsWhenCancelled) {
  ServiceQueue queue(10);
  queue.join(1);
  QueueJob me;
  me.connection = 100;
  queue.join(me);
  EXPECT_TRUE(queue.tryStart(1, 0));
  struct Waiter : ServiceWaiter {
    ServiceQueue& queue;
    std::vector<int> ranks;
    int polls = 0;
    explicit Waiter(ServiceQueue& q) : queue(q) {}
    int connectionId() const override { return 100; }
    void sendRank(int places) override { ranks.push_back(places); }
    bool burnsOffline() const override { return false; }
    bool inputWithin(milliseconds) override {
      ++polls;
      if (polls == 1) {
        QueueJob urgent;
        urgent.connection = 7;
        urgent.priority = 5;
        queue.join(urgent);  // comes in ahead: one place further back
      }
      if (polls == 2) queue.hold(7, true);  // passed over: forward again
      if (polls == 3) queue.cancel(100);
      return false;
    }
    void pause(milliseconds) override {}
  } waiter(queue);
  EXPECT_EQ(kServiceCancelled, waitForService(waiter, queue, 0, milliseconds(1)));
  EXPECT_EQ((std::vector<int>{1, 2, 1}), waiter.ranks);
}

}  // namespace
}  // namespace kelvane
