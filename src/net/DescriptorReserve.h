// DescriptorReserve: the descriptors kept free below the open-file limit for
// the work of clients already admitted (their uploads, burns, log files).
// The kernel hands out the lowest free descriptor, so a newly accepted
// connection's number tells how many are in use: once it reaches the
// reserve, the connection is refused (with a text) instead of served, and
// what is left stays for the others. Read by every connection thread; the
// limit is looked up at each check (an administrator may raise it with
// prlimit while the daemon runs).
#pragma once

#include <sys/resource.h>

namespace kelvane {

class DescriptorReserve {
 public:
  /// reserve descriptors kept free; 0 or less: none.
  explicit DescriptorReserve(int reserve) : reserve_(reserve) {}

  /// True when a connection that got descriptor fd leaves less than the
  /// reserve below the process's open-file limit.
  bool reachedBy(int fd) const;
  /// The same against a given limit (RLIM_INFINITY: never).
  static bool reachedBy(int fd, int reserve, rlim_t limit);

 private:
  const int reserve_;
};

}  // namespace kelvane
