// Exception: the one error type of the server. It carries the message the
// user sees and, for configuration problems, an HTML advice text for the
// administrator. Thrown by value, caught by const reference.
#pragma once

#include <string>

namespace kelvane {

class Exception {
 public:
  /// Longest message kept; longer texts are cut (the old fixed buffer size).
  static constexpr size_t kMaxText = 4095;

  explicit Exception(std::string message);

  /// Builds the message from a printf format. Never pass outside text as fmt.
  static Exception format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  /// Message of a failed system call: context + ": " + strerror(errno).
  static Exception fromErrno(const std::string& context);

  const std::string& message() const { return message_; }
  const std::string& advice() const { return advice_; }

  /// Sets the HTML advice shown with the message on the status page.
  Exception& setAdvice(std::string advice);
  Exception& setAdviceFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  std::string message_;
  std::string advice_;
};

/// A wait that ran out. Its text, "timeout", is what a client or the log
/// sees when nobody handles it; callers that do handle it catch the type.
class TimeoutError : public Exception {
 public:
  TimeoutError() : Exception("timeout") {}
};

}  // namespace kelvane
