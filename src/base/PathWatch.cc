#include "base/PathWatch.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kelvane {

namespace {

// What makes a name in a directory mean something else, the directory itself
// go away, or a look-up in it succeed or fail otherwise (its permissions).
constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;
// What changes a file's content or what stat says of it.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

constexpr int kMaxLinks = 40;  // as the kernel's limit on followed links
constexpr int kMaxDrainReads = 64;
constexpr size_t kMaxNames = 4096;  // names told apart per directory

// File systems whose every change is made by this machine's kernel, which
// is what reports it. Anything else (network and cluster file systems,
// FUSE, unknown ones) is never watched.
bool isLocal(unsigned long type) {
  switch (type) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0x794C7630:  // overlay
    case 0x2FC12FC1:  // zfs
    case 0xF2F52010:  // f2fs
    case 0xCA451A4E:  // bcachefs
    case 0x3153464A:  // jfs
    case 0x52654973:  // reiserfs
    case 0x4D44:      // vfat
    case 0x2011BAB0:  // exfat
    case 0x73717368:  // squashfs
    case 0xE0F5E1E2:  // erofs
    case 0x9660:      // iso9660
      return true;
    default:
      return false;
  }
}

// The components of path in reverse order, so the next one is at the back.
// Empty components are kept: "file/" must fail like realpath's.
void pushComponents(const std::string& path, std::vector<std::string>& pending) {
  std::vector<std::string> parts;
  size_t start = path[0] == '/' ? 1 : 0;
  for (;;) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

}  // namespace

PathWatch::PathWatch()
    : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      mounts_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

namespace {
// The Moment of this thread, if any, and the generation it took.
thread_local PathWatch* momentWatch = nullptr;
thread_local uint64_t momentGeneration = 0;
}  // namespace

PathWatch::Moment::Moment(PathWatch& watch) : outer_(momentWatch), outerGeneration_(momentGeneration) {
  if (outer_ == &watch) return;  // the outer one holds
  const uint64_t generation = watch.generation();
  momentWatch = &watch;
  momentGeneration = generation;
}

PathWatch::Moment::~Moment() {
  momentWatch = outer_;
  momentGeneration = outerGeneration_;
}

bool PathWatch::matters(const struct inotify_event& event) const {
  // The queue overflowed, or a watch went away: anything may have changed.
  if (event.wd < 0 || (event.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT)) != 0) return true;
  auto it = watches_.find(event.wd);
  if (it == watches_.end() || it->second.file || it->second.anyName) return true;
  // An event of the directory itself has no name.
  if (event.len == 0 || event.name[0] == '\0') return true;
  return it->second.names.count(event.name) != 0;
}

uint64_t PathWatch::generation() {
  if (momentWatch == this) return momentGeneration;
  if (!inotify_ || !mounts_) return 0;
  MutexLock guard(mutex_);
  struct pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}};
  int r;
  do {
    r = ::poll(fds, 2, 0);
  } while (r < 0 && errno == EINTR);
  // A failing poll cannot tell: it counts as a change. So does a mount.
  bool changed = r < 0 || fds[1].revents != 0;
  if (fds[0].revents != 0) {
    // Only names that were looked up count: a busy directory on the way
    // (such as /tmp) must not throw away what was kept at each file made
    // in it by somebody else.
    alignas(struct inotify_event) char events[8192];
    int reads = 0;
    for (;; ++reads) {
      if (reads == kMaxDrainReads) {
        changed = true;  // more than was read: assume the worst
        break;
      }
      const ssize_t n = ::read(inotify_.get(), events, sizeof events);
      if (n <= 0) break;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
        if (matters(*event)) changed = true;
        if ((event->mask & IN_IGNORED) != 0) watches_.erase(event->wd);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
  }
  if (changed) {
    ++generation_;
    watched_.clear();
  }
  return generation_;
}

int PathWatch::watch(const std::string& path, uint32_t mask) {
  if (!inotify_) return -1;
  // The watch and its note are one step, and so are a change's count and
  // forgetting the notes: a note never outlives a change it missed.
  const std::string key = (mask == kDirectoryEvents ? "d" : "f") + path;
  auto known = watched_.find(key);
  if (known != watched_.end()) return known->second;
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0 || !isLocal(static_cast<unsigned long>(fs.f_type))) return -1;
  const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), mask | IN_MASK_ADD);
  if (wd < 0) return -1;
  watched_.emplace(key, wd);
  if (mask != kDirectoryEvents) watches_[wd].file = true;
  return wd;
}

bool PathWatch::watchLookup(const std::string& dir, const std::string& name) {
  MutexLock guard(mutex_);
  const int wd = watch(dir, kDirectoryEvents);
  if (wd < 0) return false;
  // Noted before the look-up, like the watch itself.
  Watch& w = watches_[wd];
  if (!w.anyName) {
    w.names.insert(name);
    if (w.names.size() > kMaxNames) {
      w.anyName = true;  // too many to keep apart: every name counts
      w.names.clear();
    }
  }
  return true;
}

bool PathWatch::watchFile(const std::string& resolvedPath) {
  MutexLock guard(mutex_);
  return watch(resolvedPath, kFileEvents) >= 0;
}

std::string PathWatch::resolve(const std::string& path, bool* watched) {
  if (path.empty()) return std::string();
  std::vector<std::string> pending;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::string();
    pushComponents(path, pending);
    pushComponents(cwd, pending);  // taken first: it is at the back
  } else {
    pushComponents(path, pending);
  }
  std::string resolved;  // "" stands for "/"
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      resolved.erase(resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
      continue;
    }
    // Watched before the look-up: a change after it is reported.
    if (!watchLookup(resolved.empty() ? "/" : resolved, name)) *watched = false;
    std::string next = resolved + "/" + name;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) return std::string();
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::string();
      char target[PATH_MAX];
      ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
      if (n <= 0) return std::string();
      const std::string text(target, static_cast<size_t>(n));
      if (text[0] == '/') resolved.clear();
      pushComponents(text, pending);
      continue;
    }
    // Only a directory can have more components, even "." or an empty one.
    if (!S_ISDIR(st.st_mode) && !pending.empty()) return std::string();
    resolved = std::move(next);
  }
  return resolved.empty() ? "/" : resolved;
}

}  // namespace kelvane
