// HostNames: the names a request's Host header may give for this server:
// the configured ones (or, when none are configured, the machine's own
// names and addresses) and always the loopback names. A page of another
// site that a DNS rebind has pointed at the server still carries its own
// name in Host, so the job API refuses it. Made once at start; read by
// every connection thread without a lock (it never changes).
#pragma once

#include <string>
#include <vector>

namespace kelvane {

class HostNames {
 public:
  /// names: host names and addresses (any letter case, a trailing "."
  /// ignored); empty: the machine's own (machineNames()).
  explicit HostNames(std::vector<std::string> names);

  /// True when the value of a Host header ("name", "name:port",
  /// "[v6]:port") names this server or a loopback address. An empty value
  /// (no Host header) is refused.
  bool allows(const std::string& hostHeader) const;

  /// The names allowed besides loopback, in lower case.
  const std::vector<std::string>& names() const { return names_; }

  /// The machine's host name, its canonical name, and the addresses of its
  /// interfaces, in lower case.
  static std::vector<std::string> machineNames();
  /// A configured list split at blanks, commas and semicolons.
  static std::vector<std::string> parseList(const std::string& text);
  /// The name part of a Host header value, in lower case, without port
  /// and trailing "."; brackets of an IPv6 address removed.
  static std::string nameOf(const std::string& hostHeader);

 private:
  std::vector<std::string> names_;
};

}  // namespace kelvane
