// SessionsLine: the reader of the "sessions" history file, whose lines the
// history writes (History::sessionsLine) and the status documents read back
// at start-up:
//   20030509 14:03:07 alice                00:02:10 00:05:31 204800000 S OK
// date, time, user, preparation and writing time, bytes, kind, result.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kelvane {

class SessionsLine {
 public:
  /// A line read back: date, time, user, bytes written, kind and result
  /// (the rest of the line as it stands, its line end included when the
  /// line had one).
  struct Entry {
    std::string date, time, user, kind, result;
    std::string writing;  // how long writing took, "HH:MM:SS" (the fifth word)
    long long bytes = 0;
  };

  /// Words are separated by blanks and tabs, a line end closes the last;
  /// date, time and user are cut to 79 bytes. nullopt for a line of fewer
  /// than six words or without a byte count.
  static std::optional<Entry> parse(const std::string& line);
  /// Each line of a "sessions" file's text, its line end kept, cut to the
  /// longest line that is looked at (4095 bytes).
  static void forEach(const std::string& text, const std::function<void(const std::string& line)>& visit);
};

}  // namespace kelvane
