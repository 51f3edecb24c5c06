#include "web/LoginThrottle.h"

#include <gtest/gtest.h>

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

TEST(LoginThrottleTest, AttemptsCountFromTheirStartAndSuccessesGiveTheirCountBack) {
  LoginThrottle throttle(5, seconds(60));
  const Clock::time_point t0 = Clock::now();
  // Five attempts under way at once, none finished: the sixth is refused.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(throttle.attempt("10.0.0.1", t0)) << i;
  EXPECT_FALSE(throttle.attempt("10.0.0.1", t0));
  EXPECT_FALSE(throttle.allows("10.0.0.1", t0));
  // One of them went well: room for exactly one more.
  throttle.succeeded("10.0.0.1", t0);
  EXPECT_TRUE(throttle.attempt("10.0.0.1", t0 + seconds(1)));
  EXPECT_FALSE(throttle.attempt("10.0.0.1", t0 + seconds(1)));
  EXPECT_EQ(throttle.retryAfter("10.0.0.1", t0 + seconds(1)), seconds(59));
  // A success of an address that has no count changes nothing.
  throttle.succeeded("10.0.0.9", t0);
  EXPECT_TRUE(throttle.attempt("10.0.0.9", t0));
}

}  // namespace
}  // namespace kelvane
