/*
 * Gives access to one account's folder through a descriptor opened once, so that names are reached
 * relative to that directory and not by a full path. entries() turns a ticket's sources into a
 * flat list, with walk() adding the contents of directories; each source is opened by
 * openBeneath(), which keeps the path inside the folder, and is then judged from the open
 * descriptor by type and read permission. Problems with a source are thrown as messages that name
 * it, while read(), rename() and remove() answer with a plain result.
 */
#include "hotfolder/AccountFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/Exception.h"
#include "base/Format.h"

namespace kelvane {
namespace {

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// Empty parts and "." go, so "a//b/./c" gives a, b, c; ".." stays for openWithoutLinks() to
// refuse.
std::vector<std::string> parts(const std::string& path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    at = end + 1;
  }
  return out;
}

// A file replaced by one of equal size and modification time still shows by its inode or change
// time.
std::string stampOf(const struct stat& st) {
  return strprintf("%lld %lld.%09ld %lld.%09ld %llu %o", static_cast<long long>(st.st_size),
                   static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                   static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec,
                   static_cast<unsigned long long>(st.st_ino), static_cast<unsigned>(st.st_mode));
}

[[noreturn]] void failed(const std::string& path, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      throw Exception("source " + quoted(path) + " is missing");
    case EXDEV:
    // openat2() answers EXDEV when a path would leave the directory; openWithoutLinks() uses the
    // same two codes, so both ways end in one message.
    case ELOOP:
      throw Exception("source " + quoted(path) + " leaves the folder (through a link)");
    default:
      throw Exception("source " + quoted(path) + " cannot be read: " + strerror(error));
  }
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

AccountFolder::AccountFolder(int parentFd, const std::string& name) : account_(name) {
  dir_.reset(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_) throw Exception::fromErrno("cannot open the folder " + quoted(name));
  struct stat st;
  // Looks at the opened descriptor, not at the name again, so the owner and group kept below
  // belong to the very directory that is used.
  if (::fstat(dir_.get(), &st) != 0) throw Exception::fromErrno("cannot look at the folder " + quoted(name));
  if (st.st_mode & S_IWOTH)
    throw Exception("the folder " + quoted(name) + " may be written by anybody: its jobs are not taken");
  owner_ = st.st_uid;
  group_ = st.st_gid;
}

// That the daemon could open the file is not enough: the mode bits must let the folder's owner,
// its group or everybody read it.
void AccountFolder::requireReadable(const std::string& path, const struct stat& st) const {
  if ((st.st_uid == owner_ && (st.st_mode & S_IRUSR)) || (st.st_gid == group_ && (st.st_mode & S_IRGRP)) ||
      (st.st_mode & S_IROTH))
    return;
  throw Exception("source " + quoted(path) + " may not be read by the folder's owner or group");
}

UniqueFd AccountFolder::openWithoutLinks(int dir, const std::string& path, int flags) {
  const std::vector<std::string> names = parts(path);
  if (names.empty()) failed(path, ENOENT);
  UniqueFd current(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) failed(path, errno);
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "..") failed(path, EXDEV);
    struct stat st;
    // Opening a link as a directory with O_NOFOLLOW would fail with ENOTDIR and be told as
    // missing; this look first gives the right reason. O_NOFOLLOW below still holds if the name is
    // swapped in between.
    if (::fstatat(current.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) failed(path, errno);
    if (S_ISLNK(st.st_mode)) failed(path, ELOOP);
    const bool last = i + 1 == names.size();
    int fd = ::openat(current.get(), names[i].c_str(),
                      last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) failed(path, errno);
    current.reset(fd);
  }
  return current;
}

UniqueFd AccountFolder::openBeneath(const std::string& path, int flags) const {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir_.get(), path.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  // An older kernel lacks the call, and a sandbox may forbid it with EPERM. The replacement is
  // stricter: it refuses links that stay inside the folder too.
  if (errno == ENOSYS || errno == EPERM) return openWithoutLinks(dir_.get(), path, flags);
  failed(path, errno);
}

std::vector<AccountFolder::Entry> AccountFolder::entries(const Ticket& ticket) const {
  std::vector<Entry> out;
  for (const std::string& source : ticket.sources) {
    // O_NONBLOCK keeps a FIFO with no writer from holding up the open; it is then refused by its
    // type.
    UniqueFd fd = openBeneath(source, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) failed(source, errno);
    requireReadable(source, st);
    const std::vector<std::string> names = parts(source);
    Entry e{source,
            names.empty() ? source : names.back(),
            S_ISDIR(st.st_mode),
            static_cast<int>(st.st_mode & 07777),
            st.st_mtime,
            static_cast<int64_t>(st.st_size),
            stampOf(st)};
    if (S_ISDIR(st.st_mode) && ticket.type == Ticket::Type::kData) {
      std::vector<std::pair<dev_t, ino_t>> above;
      out.push_back(e);
      walk(source, e.discName, out, above);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(e);
    } else {
      throw Exception("source " + quoted(source) +
                      (ticket.type == Ticket::Type::kData ? " is no file or directory" : " is no file"));
    }
  }
  return out;
}

void AccountFolder::walk(const std::string& path, const std::string& discName, std::vector<Entry>& out,
                         std::vector<std::pair<dev_t, ino_t>>& above) const {
  UniqueFd fd = openBeneath(path, O_RDONLY | O_DIRECTORY);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) failed(path, errno);
  // A link inside the folder may lead back to a directory being read.
  const std::pair<dev_t, ino_t> self{st.st_dev, st.st_ino};
  if (std::find(above.begin(), above.end(), self) != above.end())
    throw Exception("source " + quoted(path) + " leads back into itself (through a link)");
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) failed(path, errno);
  // The DIR owns the descriptor from here on; without the release it would be closed twice.
  fd.release();
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* d = ::readdir(dir.get())) {
    if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
  }
  // Closed before going down, so while a subdirectory is read this level holds only the child's
  // descriptor open.
  dir.reset();
  std::sort(names.begin(), names.end());
  above.push_back(self);
  for (const std::string& name : names) {
    const std::string child = path.ends_with("/") ? path + name : path + "/" + name;
    UniqueFd c = openBeneath(child, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat cs;
    if (::fstat(c.get(), &cs) != 0) failed(child, errno);
    requireReadable(child, cs);
    Entry e{child,
            discName + "/" + name,
            S_ISDIR(cs.st_mode),
            static_cast<int>(cs.st_mode & 07777),
            cs.st_mtime,
            static_cast<int64_t>(cs.st_size),
            stampOf(cs)};
    if (S_ISDIR(cs.st_mode)) {
      out.push_back(e);
      walk(child, e.discName, out, above);
    } else if (S_ISREG(cs.st_mode)) {
      out.push_back(e);
    } else {
      throw Exception("source " + quoted(child) + " is no file or directory");
    }
  }
  // above holds just the directories on the way down, so two links side by side to one directory
  // pass while a loop is refused.
  above.pop_back();
}

std::string AccountFolder::stamp(const std::string& name) const {
  struct stat st;
  // A link is stamped itself, not its target; "" stands for a name that cannot be looked at.
  if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "";
  return stampOf(st);
}

std::optional<std::string> AccountFolder::read(const std::string& name, size_t maxBytes) const {
  UniqueFd fd(::openat(dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[8192];
  while (text.size() <= maxBytes) {
    // Asks for one byte past the limit: with maxBytes 10 a 50-byte file gives 11 bytes, so a
    // result longer than maxBytes tells the caller that the file is too large.
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, maxBytes + 1 - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

bool AccountFolder::rename(const std::string& from, const std::string& to) const {
  return ::renameat(dir_.get(), from.c_str(), dir_.get(), to.c_str()) == 0;
}

bool AccountFolder::remove(const std::string& name) const {
  return ::unlinkat(dir_.get(), name.c_str(), 0) == 0 || errno == ENOENT;
}

UniqueFd AccountFolder::create(const std::string& name) const {
  if (::unlinkat(dir_.get(), name.c_str(), 0) != 0 && errno != ENOENT)
    throw Exception::fromErrno("cannot replace " + quoted(name));
  // O_EXCL makes the open fail if a file or link appeared under the name after the removal, so
  // nothing existing is written to.
  UniqueFd fd(::openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) throw Exception::fromErrno("cannot create " + quoted(name));
  // The daemon's file mask keeps its own files private; the account's
  // people read this one.
  (void)!::fchmod(fd.get(), 0644);
  return fd;
}

}  // namespace kelvane
