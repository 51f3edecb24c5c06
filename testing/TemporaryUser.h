// TemporaryUser: an unprivileged system user (with a group of its own name)
// made for one test and removed again when the object is destroyed. Only
// root can make one; tests that need it skip otherwise. The name is unique
// to the process, so tests running side by side do not meet.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelvane::testing {

class TemporaryUser {
 public:
  /// Makes the user; throws std::runtime_error when useradd fails.
  TemporaryUser();
  ~TemporaryUser();
  TemporaryUser(const TemporaryUser&) = delete;
  TemporaryUser& operator=(const TemporaryUser&) = delete;

  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  /// Runs argv (argv[0] a path) as this user, with its group only and a
  /// small fixed environment plus env ("KEY=value" entries); returns the
  /// exit status (or -1) and stores the combined output.
  int run(const std::vector<std::string>& argv, std::string* output,
          const std::vector<std::string>& env = {}) const;

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace kelvane::testing
