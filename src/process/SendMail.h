// sendMail: the one way the daemon mails (a new account's password, the
// error mail to the administrator, a user's job mail). Runs the program
// "mail" found through PATH directly, with "-s", the subject and the
// recipient as arguments of their own (no shell ever sees them; "--" keeps
// the recipient from being read as an option), and writes the body to its
// standard input. Stateless; runs on the calling thread.
#pragma once

#include <string>

namespace kelvane {

/// Mails body to address. True when the whole body was handed over and the
/// mail program ended with 0; false, with a log line at level 1, when it
/// could not run, failed or stopped reading. Bounded: a minute to take the
/// body, a minute per line of its output.
bool sendMail(const std::string& address, const std::string& subject, const std::string& body);

}  // namespace kelvane
