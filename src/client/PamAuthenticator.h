// PamAuthenticator: checks a log-in through the system's PAM stack (the
// service pamService), so that the site's own accounts (local users, a
// directory, Kerberos: whatever the administrator configured there) log in.
// Each check runs the helper at pamHelperPath as a child process and hands
// it the name and the password on a pipe: a module that hangs is killed at
// the check's deadline instead of holding the connection, and the password
// never appears in an argument list or the log. One per daemon
// (DaemonServices), used by every connection thread at once; it holds
// nothing but the configuration it reads at each check.
#pragma once

#include <chrono>
#include <string>

#include "base/Refusal.h"

namespace kelvane {

class Config;

class PamAuthenticator {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Outcome {
    kAccepted,
    kUnknownUser,
    kInvalidPassword,
    kAccountNotPermitted,  // authenticated, but the account check refused
    kUnavailable,          // no helper, no such service, a module's error
    kTimedOut,             // the helper was killed at the deadline
  };
  struct Result {
    Outcome outcome = Outcome::kUnavailable;
    std::string user;  // kAccepted: the name as PAM ends with it
    std::string text;  // PAM's (or the helper's) reason, for the log
  };

  /// config outlives the authenticator.
  explicit PamAuthenticator(const Config& config) : config_(config) {}
  PamAuthenticator(const PamAuthenticator&) = delete;
  PamAuthenticator& operator=(const PamAuthenticator&) = delete;

  /// Checks name and password (authentication, then the account check);
  /// peer is handed to the modules as the remote host. Returns at the
  /// deadline at the latest (give or take a second), killing the helper.
  /// Never throws for an outcome; throws Exception only when no child can
  /// be started at all.
  Result check(const std::string& name, const std::string& password, const std::string& peer,
               Clock::time_point deadline) const;

  /// The refusal a client gets for an outcome other than kAccepted.
  static Refusal refusalOf(Outcome outcome);

 private:
  const Config& config_;
};

}  // namespace kelvane
