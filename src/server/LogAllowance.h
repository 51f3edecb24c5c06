// LogAllowance: how much log text the command lines of one connection may
// cause. A peer may send lines as fast as it likes, each one refused and
// logged, even before any login where anonymous use is on: every
// connection has an allowance of log text. It grows back with time, except
// before a login that is needed (then the client has nothing to do but log
// in). Lines beyond it are counted, and the count is logged once lines go
// again. Used by its connection's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kelvane {

class LogAllowance {
 public:
  /// Log text the command lines of a connection may cause at once. It
  /// comes back at kRefillPerSecond.
  static constexpr size_t kAllowance = 16384;
  static constexpr double kRefillPerSecond = 256;
  /// Longest client text that one log line echoes: a command word or
  /// argument, and the whole line (a refusal that quotes an argument).
  static constexpr size_t kMaxLoggedWord = 96;
  static constexpr size_t kMaxLoggedLine = 320;

  explicit LogAllowance(int connectionId) : connectionId_(connectionId) {}

  /// Logs text at level, cut to kMaxLoggedLine, within the allowance;
  /// loginDue: a login is needed and nothing grows back.
  void log(int level, const std::string& text, bool loginDue);

 private:
  const int connectionId_;
  double left_ = kAllowance;  // bytes
  std::chrono::steady_clock::time_point refilled_ = std::chrono::steady_clock::now();
  long dropped_ = 0;  // lines not logged since the allowance ran out
};

}  // namespace kelvane
