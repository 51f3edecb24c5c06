#include "base/Channel.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace kelvane {

bool Channel::waitFor(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Clock = std::chrono::steady_clock;
  // poll, not a fixed-size descriptor set: any descriptor number works.
  struct pollfd p = {fd, events, 0};
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, and woken early means not yet: a deadline that a
      // caller checks again must have passed when the wait says so.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout = left.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)) : 0;
    }
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;
    if (r == 0) {
      if (deadline && Clock::now() < *deadline) continue;
      return false;
    }
    if (errno != EINTR) return true;
  }
}

}  // namespace kelvane
