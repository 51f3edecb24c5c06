/*
 * Checks the arithmetic against fixed limits, then the overload that asks the system for the
 * limit.
 */
#include "net/DescriptorReserve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/UniqueFd.h"

namespace kelvane {
namespace {

TEST(DescriptorReserveTest, ReachedWhenLessThanTheReserveIsLeftBelowTheLimit) {
  const struct {
    int fd, reserve;
    rlim_t limit;
    bool reached;
  } kCases[] = {
      {10, 128, 1024, false},  {895, 128, 1024, false}, {896, 128, 1024, true},
      {1023, 128, 1024, true}, {1023, 0, 1024, false},  {5000, 128, RLIM_INFINITY, false},
      {-1, 128, 1024, false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(DescriptorReserve::reachedBy(c.fd, c.reserve, c.limit), c.reached) << c.fd << " " << c.reserve;
}

TEST(DescriptorReserveTest, ReadsTheProcesssOwnLimit) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // Without a finite limit above fd, left would not be a usable positive reserve.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur <= static_cast<rlim_t>(fd.get())) GTEST_SKIP();
  // fd plus left is exactly the limit: for descriptor 3 and limit 1024, left is 1021 and counts as
  // reached, while 1020 gives 1023 and does not.
  const int left = static_cast<int>(limit.rlim_cur) - fd.get();
  EXPECT_TRUE(DescriptorReserve(left).reachedBy(fd.get()));
  EXPECT_FALSE(DescriptorReserve(left - 1).reachedBy(fd.get()));
}

}  // namespace
}  // namespace kelvane
