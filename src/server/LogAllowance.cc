/*
 * Limits how much one connection may log, using a byte budget that refills with time up to a
 * ceiling.
 */
#include "server/LogAllowance.h"

#include <algorithm>

#include "base/Log.h"

namespace kelvane {

void LogAllowance::log(int level, const std::string& text, bool loginDue) {
  Log& log = Log::get();
  if (log.level() < level) return;
  const auto now = std::chrono::steady_clock::now();
  // Nothing is refilled while a login is due, yet the clock still moves on below, so that waiting
  // time is never credited later.
  if (!loginDue) {
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    left_ = std::min<double>(kAllowance, left_ + seconds * kRefillPerSecond);
  }
  refilled_ = now;
  const std::string line = text.size() > kMaxLoggedLine ? text.substr(0, kMaxLoggedLine) + "..." : text;
  const double cost = static_cast<double>(line.size() + 1);
  // Only the first dropped line causes a notice: after three drops, the next line that fits is
  // preceded by "3 lines not logged".
  if (left_ < cost) {
    if (dropped_++ == 0) {
      log.log(1, "connection " + std::to_string(connectionId_) +
                     (loginDue ? ": no more lines logged until it logs in"
                               : ": too many lines; no more logged for a while"));
    }
    return;
  }
  left_ -= cost;
  if (dropped_ > 0) {
    log.log(1, "connection " + std::to_string(connectionId_) + ": " + std::to_string(dropped_) +
                   " lines not logged");
    dropped_ = 0;
  }
  log.log(level, line);
}

}  // namespace kelvane
