// LoginGate: where a log-in attempt asks whether its address may try now and
// says how it ended, so that attempts from one address over every front end
// share one limit. The page server's throttle is one; tests pass their own.
#pragma once

#include <chrono>
#include <string>

namespace kelvane {

class LoginGate {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~LoginGate() = default;
  /// Before a password is checked: false when address may not try now;
  /// else the attempt is under way until finished().
  virtual bool attempt(const std::string& address, Clock::time_point now, Clock::duration wait) = 0;
  /// Ends an attempt that attempt() let through.
  virtual void finished(const std::string& address, bool failure, Clock::time_point now) = 0;
};

}  // namespace kelvane
