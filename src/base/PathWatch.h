// PathWatch: tells when anything may have changed in the paths resolved
// through it, so that what was derived from them (the real path of a file,
// its identity, its content) can be kept until then instead of being looked
// up again on every request. One per page server; safe from any thread.
//
// Exact by construction: a directory is watched before a name is looked up
// in it, so any later change of its entries is reported, and a change of
// the mount table counts as a change everywhere. Only local file systems are
// watched: changes made by another machine on a network file system are not
// reported to this one, so nothing on one is ever kept.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

struct inotify_event;
#include <unordered_map>
#include <unordered_set>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "base/UniqueFd.h"

namespace kelvane {

class PathWatch {
 public:
  /// A number that changes whenever a watched directory's entries, a
  /// watched file or the mount table changed since it was last handed out.
  /// 0 when nothing can be watched: keep nothing then.
  uint64_t generation();

  /// The path without symbolic links, "." and ".." (as realpath() gives
  /// it); empty when it does not resolve. Every directory in which a name
  /// is looked up is watched first, also when the name is missing (its
  /// creation is a change). Clears *watched when one could not be watched:
  /// keep nothing derived from this path then.
  std::string resolve(const std::string& path, bool* watched);

  /// Watches the file at a resolved path itself: writes, truncation,
  /// changed attributes, also through another name (a hard link). False
  /// when it cannot be watched.
  bool watchFile(const std::string& resolvedPath);

  /// One request's view: while it lives, generation() on this thread gives
  /// the number it took at its start instead of asking again. A change
  /// during the request is reported to the next one.
  class Moment {
   public:
    explicit Moment(PathWatch& watch);
    ~Moment();
    Moment(const Moment&) = delete;
    Moment& operator=(const Moment&) = delete;

   private:
    PathWatch* outer_;
    uint64_t outerGeneration_;
  };

  PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

 private:
  // One inotify watch: of a file, or of a directory and the names looked
  // up in it (only events of those names count).
  struct Watch {
    bool file = false;
    bool anyName = false;  // too many names: all count
    std::unordered_set<std::string> names;
  };

  /// The watch descriptor of path, watched for mask; -1 when it cannot be.
  int watch(const std::string& path, uint32_t mask) REQUIRES(mutex_);
  /// Watches dir for a look-up of name in it.
  bool watchLookup(const std::string& dir, const std::string& name) EXCLUDES(mutex_);
  bool matters(const struct inotify_event& event) const REQUIRES(mutex_);

  Mutex mutex_;
  UniqueFd inotify_;
  UniqueFd mounts_;  // /proc/self/mountinfo: polls as changed after a mount
  uint64_t generation_ GUARDED_BY(mutex_) = 1;
  // Watched in the current generation, with their descriptors (a change
  // clears it: the path may name another directory now).
  std::unordered_map<std::string, int> watched_ GUARDED_BY(mutex_);
  std::unordered_map<int, Watch> watches_ GUARDED_BY(mutex_);
};

}  // namespace kelvane
