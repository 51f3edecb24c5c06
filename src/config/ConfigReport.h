// ConfigReport: describes a configuration in two forms from one generator,
// the plain configuration file written when none exists and the HTML report
// of "/config.html"; also writes the default greeting and reservation
// message files. A short-lived helper on the caller's thread; reads the
// Config it is given and changes nothing in it.
#pragma once

#include <string>

namespace kelvane {

class Config;

class ConfigReport {
 public:
  explicit ConfigReport(const Config& config) : config_(config) {}

  /// The plain form: title and the seven sections, one "key=value" a line.
  std::string plain() const;
  /// The HTML form of the values in force; never shows user and group.
  std::string html() const;

  /// Creates the configuration file (mode 0644, never over an existing one)
  /// with the plain form. Throws "can't create configFile <path>".
  void writeConfigFile() const;
  /// Create or truncate the default message files. Throw "can't create <path>".
  void writeGreeting() const;
  void writeReservationMessage() const;

 private:
  std::string build(bool html) const;

  const Config& config_;
};

}  // namespace kelvane
