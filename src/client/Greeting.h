// Greeting: what a client is told when it arrives (the product line, the
// features the server offers, the administrator's greeting file) and
// whether it may stay: not while the configuration has an error, nor when
// all of maxOpenConnections are taken. Read from the configuration at once,
// under its reload lock; the front ends render it (the protocol as its
// INFO/HINT lines, the API as its log-in's features and greeting).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/Refusal.h"

namespace kelvane {

class Config;
class UserPlace;

struct Greeting {
  struct Line {
    const char* keyword;  // "INFO": the product and the greeting file; "HINT": a feature
    std::string text;
  };
  std::vector<Line> lines;
  bool configurationError = false;
  int port = 0;
  int maxOpenConnections = 0;
  bool anonymousUse = false;
  int loginTimeout = 0;

  /// The greeting of config as it stands.
  static Greeting of(const Config& config);
  /// Why the client may not stay, if so. takePlace: it becomes a user now
  /// (a protocol client with anonymous use), which takes one of place's
  /// places; otherwise the places are only looked at.
  std::optional<Refusal> admit(UserPlace& place, bool takePlace) const;
};

}  // namespace kelvane
