#include "base/Channel.h"

#include <poll.h>

#include <cerrno>

namespace kelvane {

bool Channel::waitFor(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Clock = std::chrono::steady_clock;
  // poll, not a fixed-size descriptor set: any descriptor number works.
  struct pollfd p = {fd, events, 0};
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;
  }
}

}  // namespace kelvane
