/*
 * Builds refusals and holds the two tables that turn a code into words: the text sent to clients
 * and a short name they can match on. A code with fixed text takes its message from the first
 * table through the one-argument constructor. Five codes have a factory instead, which composes
 * the sentence around the real value and stores that value by name as well. The factories do not
 * read the table, so the wording of those codes stands here twice and must be changed in both
 * places.
 */
#include "base/Refusal.h"

namespace kelvane {

// The text is looked up from the parameter because the Exception base is built before code_ is
// set; values_ stays empty. A code with a blank would carry the blank itself as its message, "in
// command <name>" for kInCommand, so such codes need their factory or the constructor that takes a
// text.
Refusal::Refusal(Code code) : Exception(protocolText(code)), code_(code) {}

// The number goes into the sentence and under "users", so a front end can reword the refusal
// without parsing the text: 10 gives "10 users (the maximum) are already connected" and "users" =
// "10". The key differs from the blank <n> in protocolText.
Refusal Refusal::maximumUsers(int users) {
  return Refusal(Code::kMaximumUsers, std::to_string(users) + " users (the maximum) are already connected",
                 {{"users", std::to_string(users)}});
}

// The port is written even when it is 80, the HTTP default. The host is inserted as it comes, so
// it must already have the form a URL needs.
Refusal Refusal::configurationError(const std::string& host, int port) {
  return Refusal(
      Code::kConfigurationError,
      "server configuration error - see http://" + host + ":" + std::to_string(port) + "/ for details",
      {{"host", host}, {"port", std::to_string(port)}});
}

Refusal Refusal::mailFailed(const std::string& address) {
  return Refusal(Code::kMailFailed, "Sending an eMail to " + address + " failed.", {{"address", address}});
}

// Unlike kErrorInCommand, whose text is fixed, this names the command; the value is stored under
// "command" although the table's blank reads <name>.
Refusal Refusal::inCommand(const std::string& name) {
  return Refusal(Code::kInCommand, "in command " + name, {{"command", name}});
}

Refusal Refusal::tooManySessions(int perUser) {
  return Refusal(Code::kTooManySessions,
                 "too many sessions (at most " + std::to_string(perUser) + " per user)",
                 {{"perUser", std::to_string(perUser)}});
}

// Returns string literals, so the pointer stays valid for the whole run and is not to be freed.
// Without a default label, a compiler with switch warnings can point out an enumerator that has no
// case. A new code needs a case here and in codeName; the loop in RefusalTest covers codeName, not
// these texts.
const char* protocolText(Refusal::Code code) {
  using Code = Refusal::Code;
  switch (code) {
    case Code::kAnonymousUseNotPermitted:
      return "Anonymous use is not permitted.";
    case Code::kNotLoggedIn:
      return "Not logged in.";
    case Code::kUnknownUser:
      return "Unknown user.";
    case Code::kInvalidPassword:
      return "Invalid password.";
    case Code::kLoginThrottled:
      return "Too many failed log-ins from this address; try again later.";
    case Code::kNameInUse:
      return "ID already in use.";
    case Code::kAccountRequestsThrottled:
      return "Too many account requests from this address; try again later.";
    // The general wording; a caller that knows which naming rule was broken can pass that rule's
    // text to the two-argument constructor under the same code.
    case Code::kInvalidAccountName:
      return "invalid user name";
    case Code::kInvalidEMailAddress:
      return "invalid e-mail address";
    case Code::kMailFailed:
      return "Sending an eMail to <address> failed.";
    case Code::kNoUsableEMailAddress:
      return "no usable e-mail address in the account";
    case Code::kMaximumUsers:
      return "<n> users (the maximum) are already connected";
    case Code::kTooManyUsers:
      return "too many users at the same time";
    case Code::kConfigurationError:
      return "server configuration error - see http://<host>:<port>/ for details";
    case Code::kEmptyCommand:
      return "empty command";
    case Code::kUnknownCommand:
      return "unknown command";
    case Code::kControlCharacters:
      return "command contains control-characters";
    case Code::kErrorInCommand:
      return "error in command";
    case Code::kInCommand:
      return "in command <name>";
    case Code::kMissingOrInvalidArgument:
      return "missing or invalid argument";
    case Code::kInvalid:
      return "invalid";
    // A pattern rather than a sentence: the real usage line comes in through the constructor that
    // takes a text, which leaves values() empty.
    case Code::kUsage:
      return "<command> <arguments>";
    case Code::kNotSupported:
      return "not supported";
    case Code::kNoAudioCDSupport:
      return "no audio CD support";
    case Code::kNoOpenSession:
      return "no open session";
    case Code::kNoOpenFile:
      return "no open file";
    case Code::kEmptySession:
      return "empty session";
    case Code::kSessionInUse:
      return "Cannot remove an active session.";
    case Code::kSessionAlreadyActive:
      return "The session ID is already active.";
    case Code::kSessionNameTooLong:
      return "session name too long";
    case Code::kNameContainsLink:
      return "file name contains link";
    case Code::kNameLeavesSession:
      return "file name contains /../";
    case Code::kSessionWaitCancelled:
      return "Waiting for session cancelled.";
    case Code::kSessionTooBig:
      return "session to big";
    case Code::kFileTooBig:
      return "file to big";
    case Code::kOutOfDiskSpace:
      return "out of disk space";
    case Code::kTooManySessions:
      return "too many sessions (at most <n> per user)";
    case Code::kTooManyProjects:
      return "too many projects";
    case Code::kProjectTooLarge:
      return "project too large";
    case Code::kMediumNotEmpty:
      return "medium is not empty";
    case Code::kLoginCheckUnavailable:
      return "The log-in cannot be checked now; try again later.";
    case Code::kLoginCheckTimedOut:
      return "The log-in check took too long; try again later.";
    case Code::kAccountNotPermitted:
      return "This account may not use the server now.";
    case Code::kPasswordKeptBySystem:
      return "This account's password is the site's; change it there.";
    case Code::kRegistrationNotOffered:
      return "New accounts are not made here; log in with your site account.";
    case Code::kNoReceipt:
      return "no receipt: the last job wrote no data disc";
    case Code::kNotAdministrator:
      return "only an administrator may do this";
    case Code::kNoSuchJob:
      return "no such waiting job";
    case Code::kJobCancelled:
      return "job cancelled by an administrator";
    case Code::kPriorityRaise:
      return "only an administrator may raise a priority";
    case Code::kNotYourJob:
      return "not your job";
    case Code::kNoSuchWriter:
      return "no such writer";
    case Code::kNoSuchStoredSession:
      return "no such stored session";
    case Code::kNoWriterInService:
      return "no CD writer in service";
    case Code::kNotAudio:
      return "unexpected end of converter";
    case Code::kNotDiscImage:
      return "not a disc image";
  }
  // Reached only by a number cast to Code that matches no enumerator, since each one has a case
  // above. An empty string can still be made into a std::string, which null could not.
  return "";
}

// Only the first letter after the "k" is lowered, so kNoAudioCDSupport becomes "noAudioCDSupport".
// The strings are written out rather than derived, so renaming an enumerator leaves what clients
// receive unchanged. RefusalTest demands names that start in lower case, hold letters only and
// occur once; a digit in a new name would fail it.
const char* codeName(Refusal::Code code) {
  using Code = Refusal::Code;
  switch (code) {
    case Code::kAnonymousUseNotPermitted:
      return "anonymousUseNotPermitted";
    case Code::kNotLoggedIn:
      return "notLoggedIn";
    case Code::kUnknownUser:
      return "unknownUser";
    case Code::kInvalidPassword:
      return "invalidPassword";
    case Code::kLoginThrottled:
      return "loginThrottled";
    case Code::kNameInUse:
      return "nameInUse";
    case Code::kAccountRequestsThrottled:
      return "accountRequestsThrottled";
    case Code::kInvalidAccountName:
      return "invalidAccountName";
    case Code::kInvalidEMailAddress:
      return "invalidEMailAddress";
    case Code::kMailFailed:
      return "mailFailed";
    case Code::kNoUsableEMailAddress:
      return "noUsableEMailAddress";
    case Code::kMaximumUsers:
      return "maximumUsers";
    case Code::kTooManyUsers:
      return "tooManyUsers";
    case Code::kConfigurationError:
      return "configurationError";
    case Code::kEmptyCommand:
      return "emptyCommand";
    case Code::kUnknownCommand:
      return "unknownCommand";
    case Code::kControlCharacters:
      return "controlCharacters";
    case Code::kErrorInCommand:
      return "errorInCommand";
    case Code::kInCommand:
      return "inCommand";
    case Code::kMissingOrInvalidArgument:
      return "missingOrInvalidArgument";
    case Code::kInvalid:
      return "invalid";
    case Code::kUsage:
      return "usage";
    case Code::kNotSupported:
      return "notSupported";
    case Code::kNoAudioCDSupport:
      return "noAudioCDSupport";
    case Code::kNoOpenSession:
      return "noOpenSession";
    case Code::kNoOpenFile:
      return "noOpenFile";
    case Code::kEmptySession:
      return "emptySession";
    case Code::kSessionInUse:
      return "sessionInUse";
    case Code::kSessionAlreadyActive:
      return "sessionAlreadyActive";
    case Code::kSessionNameTooLong:
      return "sessionNameTooLong";
    case Code::kNameContainsLink:
      return "nameContainsLink";
    case Code::kNameLeavesSession:
      return "nameLeavesSession";
    case Code::kSessionWaitCancelled:
      return "sessionWaitCancelled";
    case Code::kSessionTooBig:
      return "sessionTooBig";
    case Code::kFileTooBig:
      return "fileTooBig";
    case Code::kOutOfDiskSpace:
      return "outOfDiskSpace";
    case Code::kTooManySessions:
      return "tooManySessions";
    case Code::kTooManyProjects:
      return "tooManyProjects";
    case Code::kProjectTooLarge:
      return "projectTooLarge";
    case Code::kMediumNotEmpty:
      return "mediumNotEmpty";
    case Code::kLoginCheckUnavailable:
      return "loginCheckUnavailable";
    case Code::kLoginCheckTimedOut:
      return "loginCheckTimedOut";
    case Code::kAccountNotPermitted:
      return "accountNotPermitted";
    case Code::kPasswordKeptBySystem:
      return "passwordKeptBySystem";
    case Code::kRegistrationNotOffered:
      return "registrationNotOffered";
    case Code::kNoReceipt:
      return "noReceipt";
    case Code::kNotAdministrator:
      return "notAdministrator";
    case Code::kNoSuchJob:
      return "noSuchJob";
    case Code::kJobCancelled:
      return "jobCancelled";
    case Code::kPriorityRaise:
      return "priorityRaise";
    case Code::kNotYourJob:
      return "notYourJob";
    case Code::kNoSuchWriter:
      return "noSuchWriter";
    case Code::kNoSuchStoredSession:
      return "noSuchStoredSession";
    case Code::kNoWriterInService:
      return "noWriterInService";
    case Code::kNotAudio:
      return "notAudio";
    // kLastCode is this code and the test loop stops there, so a code added after it must become
    // kLastCode to be covered.
    case Code::kNotDiscImage:
      return "notDiscImage";
  }
  // The test takes an empty name as the sign of a forgotten case, so no code may have one.
  return "";
}

}  // namespace kelvane
