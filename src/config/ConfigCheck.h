// ConfigCheck: checks that a freshly read configuration describes a machine
// on which the server can burn (user and group, directories, tools and their
// versions, drives) and fills in what it finds (tool paths, drive tables,
// versions, maxOpenSessions). A short-lived helper working on the Config it
// is given, on the caller's thread; the Config has no lock (see Config.h).
#pragma once

#include <string>

namespace kelvane {

class Config;

class ConfigCheck {
 public:
  explicit ConfigCheck(Config& config) : config_(config) {}

  /// Re-reads the file and runs the whole check; never throws, the first
  /// failure is kept as the configuration's first error.
  void reload();
  /// Makes the private root copy of a tool under homeDir/bin.
  void prepareTool(const std::string& itemName, bool simulation);

 private:
  Config& config_;
};

}  // namespace kelvane
