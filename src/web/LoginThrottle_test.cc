#include "web/LoginThrottle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

TEST(LoginThrottleTest, FiveFailuresAMinuteThenRefusedUntilTheOldestAges) {
  LoginThrottle throttle(5, seconds(60));
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(throttle.allows("10.0.0.1", t0 + seconds(i))) << i;
    throttle.failed("10.0.0.1", t0 + seconds(i));
  }
  EXPECT_FALSE(throttle.allows("10.0.0.1", t0 + seconds(10)));
  EXPECT_EQ(throttle.retryAfter("10.0.0.1", t0 + seconds(10)), seconds(50));
  // Another address is not held up.
  EXPECT_TRUE(throttle.allows("10.0.0.2", t0 + seconds(10)));
  // The first failure leaves the window at 60 s: one more try.
  EXPECT_TRUE(throttle.allows("10.0.0.1", t0 + seconds(60)));
  throttle.failed("10.0.0.1", t0 + seconds(60));
  EXPECT_FALSE(throttle.allows("10.0.0.1", t0 + seconds(60)));
  EXPECT_TRUE(throttle.allows("10.0.0.1", t0 + seconds(200)));
}

TEST(LoginThrottleTest, HoldsABoundedNumberOfAddresses) {
  LoginThrottle throttle(1, seconds(60));
  const Clock::time_point t0 = Clock::now();
  for (size_t i = 0; i <= LoginThrottle::kMaxAddresses; ++i)
    throttle.failed("a" + std::to_string(i), t0 + std::chrono::milliseconds(i));
  // The oldest was forgotten to make room, the newest is still held.
  EXPECT_TRUE(throttle.allows("a0", t0 + seconds(1)));
  EXPECT_FALSE(throttle.allows("a" + std::to_string(LoginThrottle::kMaxAddresses), t0 + seconds(1)));
}

TEST(LoginThrottleTest, AttemptsUnderWayCountUntilDecidedAndOnlyFailuresStay) {
  LoginThrottle throttle(5, seconds(60));
  const Clock::time_point t0 = Clock::now();
  // Five attempts under way at once, none decided: a sixth cannot start.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(throttle.attempt("10.0.0.1", t0)) << i;
  EXPECT_FALSE(throttle.attempt("10.0.0.1", t0));
  EXPECT_TRUE(throttle.allows("10.0.0.1", t0)) << "nothing has failed yet";
  // One went well: room for exactly one more.
  throttle.finished("10.0.0.1", false, t0);
  EXPECT_TRUE(throttle.attempt("10.0.0.1", t0 + seconds(1)));
  EXPECT_FALSE(throttle.attempt("10.0.0.1", t0 + seconds(1)));
  // All five left fail: the address is refused for the window.
  for (int i = 0; i < 5; ++i) throttle.finished("10.0.0.1", true, t0 + seconds(1));
  EXPECT_FALSE(throttle.allows("10.0.0.1", t0 + seconds(1)));
  EXPECT_FALSE(throttle.attempt("10.0.0.1", t0 + seconds(1), std::chrono::seconds(5)))
      << "refused at once, without waiting";
  EXPECT_EQ(throttle.retryAfter("10.0.0.1", t0 + seconds(1)), seconds(60));
  // Another address is not touched.
  EXPECT_TRUE(throttle.attempt("10.0.0.9", t0));
}

// Twenty users of one address logging in at once with their right
// passwords all get in; twenty guessers get five tries between them.
TEST(LoginThrottleTest, AttemptsSideBySideWaitForTheOthersInsteadOfFailing) {
  for (const bool rightPassword : {true, false}) {
    SCOPED_TRACE(rightPassword ? "right passwords" : "guesses");
    LoginThrottle throttle(5, seconds(60));
    std::atomic<int> admitted{0};
    std::vector<std::thread> users;
    for (int i = 0; i < 20; ++i) {
      users.emplace_back([&] {
        if (!throttle.attempt("10.0.0.1", Clock::now(), seconds(10))) return;
        ++admitted;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the password check
        throttle.finished("10.0.0.1", !rightPassword, Clock::now());
      });
    }
    for (std::thread& t : users) t.join();
    EXPECT_EQ(admitted.load(), rightPassword ? 20 : 5);
  }
}

}  // namespace
}  // namespace kelvane
