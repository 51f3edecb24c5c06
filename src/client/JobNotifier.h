// JobNotifier: the mail that tells a user their job has ended, successful or
// not, sent through sendMail like every mail of the daemon. Stateless;
// called on the connection thread of the job, after its reply when it
// succeeded.
#pragma once

#include <ctime>
#include <string>

namespace kelvane {

class JobNotifier {
 public:
  /// What the mail tells.
  struct Job {
    std::string user;     // the account name
    std::string command;  // "burnSession", "burnCopy" or "blank"
    std::string session;  // the session's name; empty for none
    bool succeeded = false;
    std::string result;  // the final reply text ("cdrecord success" or the error)
    time_t started = 0;
    time_t ended = 0;
  };

  /// An address the mail program can only take as its recipient: not empty,
  /// no leading "-", no blanks or control characters.
  static bool usableAddress(const std::string& address);
  static std::string subject(const Job& job);
  /// Lines that each begin with a fixed label, so no outside text can start
  /// a line (where a mail program might read escapes); outside texts have
  /// their line ends and control characters replaced by blanks.
  static std::string body(const Job& job);
  /// Runs the mail program; false (and a log line) when it could not run
  /// or failed. Waits at most a minute for it.
  static bool send(const std::string& address, const std::string& subject, const std::string& body);
};

}  // namespace kelvane
