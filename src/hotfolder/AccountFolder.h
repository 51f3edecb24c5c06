// AccountFolder: one account's subdirectory of the hot folder, held open by
// its descriptor, and the one way to what is inside it. Whoever may write
// there submits jobs as the account, and the daemon reads the sources with
// its own rights, so every path is resolved beneath the directory: links
// are followed only while they stay inside it, ".." never leaves it, and
// nothing outside (another account's files, the daemon's own) can be named
// through it. The ticket's state files and its log are made here without
// following anything a user put in their place. Used by one thread at a
// time; the hot folder's watcher and one job may each hold their own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/UniqueFd.h"
#include "hotfolder/Ticket.h"

namespace kelvane {

class AccountFolder {
 public:
  /// One file or directory a ticket's sources stand for.
  struct Entry {
    std::string path;      // relative to the folder, as the job opens it again
    std::string discName;  // where a data disc has it ("photos/a.jpg")
    bool directory = false;
    int mode = 0;  // the permission bits
    time_t mtime = 0;
    int64_t size = 0;
    std::string stamp;  // changes whenever the entry changes
  };

  /// Opens the subdirectory name of the hot folder parentFd. Throws when
  /// it is no directory (a link counts as none) or when anybody may write
  /// there: anybody could then submit jobs as the account.
  AccountFolder(int parentFd, const std::string& name);

  const std::string& account() const { return account_; }
  int fd() const { return dir_.get(); }

  /// Opens path beneath the folder (flags as for open; O_CLOEXEC added).
  /// Throws "source \"<path>\" is missing", "... leaves the folder (through
  /// a link)" or the system's reason.
  UniqueFd openBeneath(const std::string& path, int flags) const;

  /// openBeneath where the kernel cannot resolve beneath a directory
  /// itself: each part of path opened on its own below dir, and no link
  /// followed at all (stricter, as safe). Throws as openBeneath does.
  static UniqueFd openWithoutLinks(int dir, const std::string& path, int flags);

  /// The entries of the ticket's sources in the order its job puts them: a
  /// data disc's directories before what they hold, each source at the
  /// disc's root under its last name; an audio or image job's files. Throws
  /// the first source that is missing, leaves the folder, is of the wrong
  /// kind or is one the folder's people may not read themselves.
  std::vector<Entry> entries(const Ticket& ticket) const;

  /// What the folder's entry name is now (size, times, inode); empty when
  /// there is none.
  std::string stamp(const std::string& name) const;
  /// The text of the plain file name (no link followed), at most maxBytes
  /// + 1 bytes of it; nullopt when it is missing or no plain file.
  std::optional<std::string> read(const std::string& name, size_t maxBytes) const;
  /// Renames from to to inside the folder; false (errno set) when it fails.
  bool rename(const std::string& from, const std::string& to) const;
  /// Removes the file name (a link itself, never what it leads to); true
  /// when it is gone or was not there, else false (errno set).
  bool remove(const std::string& name) const;
  /// A new empty file name for writing, whatever was there before (a link
  /// or another's file is removed, not written through).
  UniqueFd create(const std::string& name) const;

 private:
  void walk(const std::string& path, const std::string& discName, std::vector<Entry>& out,
            std::vector<std::pair<dev_t, ino_t>>& above) const;

  /// Throws unless the folder's owner, its group or everybody may read
  /// what st describes: the daemon reads with rights of its own, and a
  /// file linked in from elsewhere (a hard link needs no right to read)
  /// must not become readable through a disc.
  void requireReadable(const std::string& path, const struct stat& st) const;

  std::string account_;
  UniqueFd dir_;
  uid_t owner_ = 0;
  gid_t group_ = 0;
};

}  // namespace kelvane
