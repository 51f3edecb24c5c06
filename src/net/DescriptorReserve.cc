/*
 * Tests whether a descriptor number plus the reserve reaches the process's soft open-file limit.
 */
#include "net/DescriptorReserve.h"

namespace kelvane {

bool DescriptorReserve::reachedBy(int fd, int reserve, rlim_t limit) {
  if (reserve <= 0 || fd < 0 || limit == RLIM_INFINITY) return false;
  // With reserve 128 and limit 1024, 895 gives 1023, not reached; 896 does.
  return static_cast<rlim_t>(fd) + static_cast<rlim_t>(reserve) >= limit;
}

bool DescriptorReserve::reachedBy(int fd) const {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  return reachedBy(fd, reserve_, limit.rlim_cur);
}

}  // namespace kelvane
