// The local-time texts used in the log, in file names and in session labels.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace kelvane {

/// "%4d%02d%02d %02d:%02d:%02d": connection start and end in the log.
std::string dateTimeText(time_t t);
/// The time dateTimeText wrote as its two words (the history's date and
/// time); nullopt for words that are no such time.
std::optional<time_t> timeOfDateTimeText(const std::string& date, const std::string& time);
/// "%4d%02d%02d%02d%02d%02d": names of child output files.
std::string fileTimeText(time_t t);
/// "%4d%02d%02d_%02d%02d": session labels.
std::string labelTimeText(time_t t);
/// The C library's ctime() text, newline included.
std::string ctimeText(time_t t);

}  // namespace kelvane
