// Refusal: a request a client may not make, or not now, as a code with the
// protocol's exact text. Every front end refuses through it: the line
// protocol sends the text as its ERR reply, the job API answers with the
// HTTP status of the code (ApiService::httpStatus) and the same text. It is
// an Exception, so every catch point that handles failures handles it; it
// lives beside Exception because the store, below the client layer, refuses
// too. Failures of the server itself (a file that cannot be written, a tool
// that fails) stay plain Exceptions.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/Exception.h"

namespace kelvane {

class Refusal : public Exception {
 public:
  // The texts (protocolText) are the protocol's own, some of them misspelt
  // as clients have always read them ("session to big").
  enum class Code {
    // Logging in and accounts.
    kAnonymousUseNotPermitted,  // "Anonymous use is not permitted."
    kNotLoggedIn,               // "Not logged in."
    kUnknownUser,               // "Unknown user."
    kInvalidPassword,           // "Invalid password."
    kLoginThrottled,            // "Too many failed log-ins from this address; try again later."
    kNameInUse,                 // "ID already in use."
    kAccountRequestsThrottled,  // "Too many account requests from this address; try again later."
    kInvalidAccountName,        // the name rule it breaks ("invalid user name", ...)
    kInvalidEMailAddress,       // "invalid e-mail address"
    kMailFailed,                // "Sending an eMail to <address> failed."
    kNoUsableEMailAddress,      // "no usable e-mail address in the account"
    // The connection's place.
    kMaximumUsers,        // "<n> users (the maximum) are already connected"
    kTooManyUsers,        // "too many users at the same time"
    kConfigurationError,  // "server configuration error - see http://<host>:<port>/ for details"
    // Commands and their arguments.
    kEmptyCommand,              // "empty command"
    kUnknownCommand,            // "unknown command"
    kControlCharacters,         // "command contains control-characters"
    kErrorInCommand,            // "error in command"
    kInCommand,                 // "in command <name>"
    kMissingOrInvalidArgument,  // "missing or invalid argument"
    kInvalid,                   // "invalid"
    kUsage,                     // the command's usage ("setVolumeID <ID>")
    kNotSupported,              // "not supported"
    kNoAudioCDSupport,          // "no audio CD support"
    // Sessions, files and projects.
    kNoOpenSession,         // "no open session"
    kNoOpenFile,            // "no open file"
    kEmptySession,          // "empty session"
    kSessionInUse,          // "Cannot remove an active session."
    kSessionAlreadyActive,  // "The session ID is already active."
    kSessionNameTooLong,    // "session name too long"
    kNameContainsLink,      // "file name contains link"
    kNameLeavesSession,     // "file name contains /../"
    kSessionWaitCancelled,  // "Waiting for session cancelled."
    kSessionTooBig,         // "session to big"
    kFileTooBig,            // "file to big"
    kOutOfDiskSpace,        // "out of disk space"
    kTooManySessions,       // "too many sessions (at most <n> per user)"
    kTooManyProjects,       // "too many projects"
    kProjectTooLarge,       // "project too large"
    // Jobs.
    kMediumNotEmpty,  // "medium is not empty"
    // Log-ins checked by the system's accounts (PAM).
    kLoginCheckUnavailable,   // "The log-in cannot be checked now; try again later."
    kLoginCheckTimedOut,      // "The log-in check took too long; try again later."
    kAccountNotPermitted,     // "This account may not use the server now."
    kPasswordKeptBySystem,    // "This account's password is the site's; change it there."
    kRegistrationNotOffered,  // "New accounts are not made here; log in with your site account."
    // Receipts.
    kNoReceipt,  // "no receipt: the last job wrote no data disc"
    // Running the queue: administrators and priorities.
    kNotAdministrator,     // "only an administrator may do this"
    kNoSuchJob,            // "no such waiting job"
    kJobCancelled,         // "job cancelled by an administrator"
    kPriorityRaise,        // "only an administrator may raise a priority"
    kNotYourJob,           // "not your job"
    kNoSuchWriter,         // "no such writer"
    kNoSuchStoredSession,  // "no such stored session"
    // Writers out of service.
    kNoWriterInService,  // "no CD writer in service"
    // Uploads whose contents are not what their kind says: refused while
    // they arrive rather than burnt as silence or as a broken data track.
    // A track that is no audio keeps the converter's failure text, which
    // line protocol clients have always read for it.
    kNotAudio,      // "unexpected end of converter"
    kNotDiscImage,  // "not a disc image"
  };
  static constexpr Code kLastCode = Code::kNotDiscImage;

  /// A refusal whose text is the code's own.
  explicit Refusal(Code code);
  /// A refusal whose text carries a value of its own (the codes whose
  /// protocolText holds a blank to fill); text is the whole message.
  Refusal(Code code, std::string text) : Exception(std::move(text)), code_(code) {}

  static Refusal maximumUsers(int users);
  static Refusal configurationError(const std::string& host, int port);
  static Refusal mailFailed(const std::string& address);
  static Refusal inCommand(const std::string& name);
  static Refusal tooManySessions(int perUser);

  Code code() const { return code_; }
  /// The values in the text, by name ("users" = "10"), for a front end
  /// that words the refusal in the user's language; empty for a code whose
  /// text is fixed.
  using Values = std::vector<std::pair<std::string, std::string>>;
  const Values& values() const { return values_; }

 private:
  Refusal(Code code, std::string text, Values values)
      : Exception(std::move(text)), code_(code), values_(std::move(values)) {}

  Code code_;
  Values values_;
};

/// The code's stable name for clients that word it themselves (the
/// enumerator without its "k", as "invalidPassword"); never changes once
/// given.
const char* codeName(Refusal::Code code);

/// The code's text as the protocol sends it; for a code with a value, its
/// form with "<...>" where the value goes.
const char* protocolText(Refusal::Code code);

}  // namespace kelvane
