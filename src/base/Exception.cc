/*
 * Builds the texts of an error from a finished string, a printf format or errno, and cuts message
 * and advice alike to kMaxText before keeping them.
 */
#include "base/Exception.h"

#include <cerrno>
#include <cstdarg>

#include "base/Format.h"

namespace kelvane {

Exception::Exception(std::string message) : message_(truncated(std::move(message), kMaxText)) {}

Exception Exception::format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vstrprintf(fmt, args);
  va_end(args);
  return Exception(std::move(text));
}

Exception Exception::fromErrno(const std::string& context) {
  return Exception(context + ": " + errorText(errno));
}

// Replaces earlier advice. Throwing the returned reference throws a plain Exception, even when
// called on a TimeoutError.
Exception& Exception::setAdvice(std::string advice) {
  advice_ = truncated(std::move(advice), kMaxText);
  return *this;
}

Exception& Exception::setAdviceFormat(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vstrprintf(fmt, args);
  va_end(args);
  return setAdvice(std::move(text));
}

}  // namespace kelvane
