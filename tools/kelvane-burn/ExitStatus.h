// ExitStatus: what kelvane-burn's exit status tells a script, and
// ClientError, the failure that ends a run with one of them. Thrown by value
// through the client's layers and caught once, in main.
#pragma once

#include <string>

namespace kelvane::burn {

enum class ExitStatus {
  kOk = 0,             // the server answered OK
  kCommandFailed = 1,  // the server answered ERR to a command
  kUsage = 2,          // the command line made no sense
  kCannotConnect = 3,  // no connection to the server
  kRefused = 4,        // refused at connection or login (or a login is needed)
  kDropped = 5,        // the connection ended or went silent mid-command
  kLocalError = 6,     // a local file could not be read
  kCheckFailed = 7,    // the receipt does not match the local files (--check, check)
};

struct ClientError {
  ExitStatus status;
  std::string message;          // for the user; may be empty when serverLine says it all
  std::string serverLine = "";  // the server's final line ("ERR ..."), when there is one
};

}  // namespace kelvane::burn
