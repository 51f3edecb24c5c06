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

}  // namespace
}  // namespace kelvane
