/*
 * Drives the limiter with made-up time points instead of sleeping, to check the sliding window,
 * the uncapped case and the removal of old peers.
 */
#include "net/PeerRateLimit.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using std::chrono::seconds;

TEST(PeerRateLimitTest, EachPeerGetsItsRequestsPerSlidingWindow) {
  PeerRateLimit limit(3, seconds(60));
  const auto t0 = PeerRateLimit::Clock::time_point() + seconds(1000);
  EXPECT_TRUE(limit.allow("10.0.0.1", t0));
  EXPECT_TRUE(limit.allow("10.0.0.1", t0 + seconds(10)));
  EXPECT_TRUE(limit.allow("10.0.0.1", t0 + seconds(20)));
  EXPECT_FALSE(limit.allow("10.0.0.1", t0 + seconds(30)));
  // Others are not held up by it.
  EXPECT_TRUE(limit.allow("10.0.0.2", t0 + seconds(30)));
  // A refused request is not counted: the first one leaves the window at 60 s.
  EXPECT_FALSE(limit.allow("10.0.0.1", t0 + seconds(59)));
  // The request at 0 s has just left, so those at 10 and 20 s make room for a third; at 61 s the
  // three at 10, 20 and 60 s fill the window again.
  EXPECT_TRUE(limit.allow("10.0.0.1", t0 + seconds(60)));
  EXPECT_FALSE(limit.allow("10.0.0.1", t0 + seconds(61)));
}

TEST(PeerRateLimitTest, NoCapLetsEveryRequestPassUncounted) {
  PeerRateLimit limit(0, seconds(60));
  const auto t0 = PeerRateLimit::Clock::time_point() + seconds(1000);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(limit.allow("10.0.0.1", t0));
  EXPECT_EQ(0u, limit.peers());
}

TEST(PeerRateLimitTest, ForgetsPeersWhoseWindowHasPassed) {
  PeerRateLimit limit(1, seconds(10));
  const auto t0 = PeerRateLimit::Clock::time_point() + seconds(1000);
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(limit.allow("peer" + std::to_string(i), t0));
  EXPECT_EQ(500u, limit.peers());
  // The sweep at t0 was 11 s ago, past the 10 s window, so this call clears all 500 peers before
  // adding its own.
  EXPECT_TRUE(limit.allow("late", t0 + seconds(11)));
  EXPECT_EQ(1u, limit.peers());
}

}  // namespace
}  // namespace kelvane
