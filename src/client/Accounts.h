// Accounts: the accounts file, one "name:hash:e-mail" line per user, and the
// password hashes stored in it. One per daemon (DaemonServices), shared by
// all connection threads; mutex_ is held for the whole of every operation so
// that a lookup never sees a half-rewritten file and a name is added once.
// Registrations are limited per peer address (registrations_ has its own
// lock): each one mails somebody, and nobody needs to be logged in for it.
#pragma once

#include <chrono>
#include <string>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "net/PeerRateLimit.h"

namespace kelvane {

class Accounts {
 public:
  struct Entry {
    std::string hash;  // empty when the user has no line
    std::string eMail;
  };

  /// The accounts of the file at path (need not exist yet).
  explicit Accounts(std::string path);
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  /// The process-wide accounts on the configuration's accounts file.

  const std::string& path() const { return path_; }

  /// Registrations one peer address may ask for within kRegistrationWindow.
  static constexpr int kRegistrationsPerWindow = 3;
  static constexpr std::chrono::seconds kRegistrationWindow{60};
  /// Counts a registration request of peer; false when it made too many.
  bool allowRegistration(const std::string& peer) { return registrations_.allow(peer); }

  /// Fields 2 and 3 of the user's first line; empty texts when none.
  /// Throws "Cannot open <path>." when the file cannot be read.
  Entry getByID(const std::string& name);
  /// Appends a line; throws "ID already in use." or
  /// "Cannot write to the accounts file.".
  void add(const std::string& name, const std::string& hash, const std::string& eMail);
  /// Checks the password against the stored hash and returns that hash.
  /// Throws "Unknown user." or "Invalid password.".
  std::string check(const std::string& name, const std::string& password);
  /// Replaces the user's hash, keeping the e-mail; nothing without a line.
  void changePassword(const std::string& name, const std::string& hash);
  /// Deletes the user's line.
  void remove(const std::string& name);

  /// A new hash of the password: the C library's strong default method with
  /// a random salt. Throws when no hash can be made.
  static std::string hashPassword(const std::string& password);
  /// The old form still found in existing files: DES with the salt "Qv",
  /// without the two salt characters (11 characters).
  static std::string legacyHash(const std::string& password);
  /// True when password hashes to stored (either form).
  static bool passwordMatches(const std::string& password, const std::string& stored);
  /// The field as written and compared: ":" and control characters, which
  /// would break the line format, become "_".
  static std::string field(const std::string& text);

 private:
  Entry findLocked(const std::string& name) REQUIRES(mutex_);
  // Copies the file through path + ".new", putting replacement (possibly
  // empty) in place of the user's line, then renames it over the file.
  void rewriteLocked(const std::string& name, const std::string& replacement) REQUIRES(mutex_);

  const std::string path_;
  Mutex mutex_;  // serialises every access to the file at path_
  PeerRateLimit registrations_{kRegistrationsPerWindow, kRegistrationWindow};
};

}  // namespace kelvane
