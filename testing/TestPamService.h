// TestPamService: a PAM service file in /etc/pam.d, under a name no other
// test or program uses, that checks log-ins with the test module
// pam_klvtest (built beside the daemon) against a file of the test's own:
// "name:password[:mark]" lines, marks "hang" and "expired". The file goes
// when the object does. Writing to /etc/pam.d needs root: callers skip
// without it (available() says whether the parts are there).
#pragma once

#include <string>

namespace kelvane::testing {

class TestPamService {
 public:
  /// Installs the service for the accounts in accountsFile. Throws
  /// std::runtime_error when the file cannot be written.
  explicit TestPamService(const std::string& accountsFile);
  ~TestPamService();
  TestPamService(const TestPamService&) = delete;
  TestPamService& operator=(const TestPamService&) = delete;

  /// Empty when a service can be installed and used here; otherwise why not.
  static std::string unavailable();

  const std::string& name() const { return name_; }
  std::string path() const { return "/etc/pam.d/" + name_; }

 private:
  std::string name_;
};

}  // namespace kelvane::testing
