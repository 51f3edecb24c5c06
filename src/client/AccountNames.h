// AccountNames: the checks a registration ("newAccount") makes before
// anything is written or mailed. The name becomes a line of the accounts
// file, a directory under homeDir and text in the password mail; the address
// becomes the mail program's recipient. Pure functions; any thread.
#pragma once

#include <string>

namespace kelvane {

/// Why a name may not be registered: "reserved user name" (the names of
/// the log directory's own files, and names holding ".log" or ".vlog"),
/// "invalid user name" (empty, a leading "#", "-", ":", "/", "\", "..",
/// blanks or control characters); nullptr when it may.
const char* accountNameRefusal(const std::string& name);

/// True for an address of the usual form: one "@", a local part of letters,
/// digits and "._+-" that does not start with "." "+" or "-", and a domain
/// of dot-separated labels of letters, digits and "-". Nothing a mail
/// program could take for an option, a second recipient, a file or a pipe.
bool isUsableEMailAddress(const std::string& address);

}  // namespace kelvane
