/*
 * Breaks a time_t down into local time once and formats it in several layouts; the spaced layout
 * can also be parsed back, so both directions depend on the process's time zone.
 */
#include "base/TimeText.h"

#include <cstdio>

#include "base/Format.h"

namespace kelvane {
namespace {

struct tm localOf(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string dateTimeText(time_t t) {
  struct tm tm = localOf(t);
  return strprintf("%4d%02d%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min, tm.tm_sec);
}

std::optional<time_t> timeOfDateTimeText(const std::string& date, const std::string& time) {
  struct tm tm {};
  if (sscanf(date.c_str(), "%4d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3 ||
      sscanf(time.c_str(), "%d:%d:%d", &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 3)
    return std::nullopt;
  // struct tm counts years from 1900 and months from 0: "20240305" becomes year 124, month 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // A negative value lets mktime work out whether daylight saving applies; the initialiser's 0
  // would declare standard time and move summer times by an hour.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

std::string fileTimeText(time_t t) {
  struct tm tm = localOf(t);
  return strprintf("%4d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min, tm.tm_sec);
}

std::string labelTimeText(time_t t) {
  struct tm tm = localOf(t);
  return strprintf("%4d%02d%02d_%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min);
}

std::string ctimeText(time_t t) {
  char buf[32];
  if (ctime_r(&t, buf) == nullptr) return "\n";
  return buf;
}

}  // namespace kelvane
