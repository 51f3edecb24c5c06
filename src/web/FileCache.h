// FileCache: the page files of the document root kept in memory between
// requests, with the translations looked up in them (one per page server,
// shared by its requests; mutex_ guards the table, each file's memo has its
// own lock). Header only: the page helpers (Templates) use it on every page.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/Mutex.h"
#include "base/PathWatch.h"
#include "base/UniqueFd.h"

namespace kelvane {

// Looked up by the key's view into the page: no copy of it per marker.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
};
using Memo = std::unordered_map<std::string, std::optional<std::string>, KeyHash, std::equal_to<>>;

// A file of the document root as last read, with the translations looked up
// in it so far. Shared by the requests. The memo is never changed once
// published: a page takes it once under memoMutex and publishes a larger
// copy when it looked up new keys, so the sixty-odd keys of a page cost one
// lock, not one each.
struct CachedFile {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  std::string content;
  mutable Mutex memoMutex;
  mutable std::shared_ptr<const Memo> memo GUARDED_BY(memoMutex) = std::make_shared<const Memo>();
};

// Every page request reads the page, head, header, footer and message files.
// They are kept in memory and used again as long as the file still looks
// the same (device, inode, size, modification and change time), so an
// administrator's edit shows on the next request. A file modified less than
// kSettleSeconds ago is read each time: a second edit within the same clock
// tick, keeping the size, would not change what stat shows.
//
// Where PathWatch watches the file and every directory of its path, even the
// stat is spared until it reports a change; a missing file is remembered the
// same way (the language variants a browser asks for mostly do not exist).
class FileCache {
 public:
  explicit FileCache(PathWatch& watch) : watch_(watch) {}
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  /// True when path is known to be a regular file without a look.
  bool knownFile(const std::string& path) {
    const uint64_t generation = watch_.generation();
    if (generation == 0) return false;
    MutexLock guard(mutex_);
    auto it = files_.find(path);
    return it != files_.end() && it->second.generation == generation && it->second.file;
  }

  std::shared_ptr<const CachedFile> read(const std::string& path) {
    PathWatch& watch = watch_;
    const uint64_t generation = watch.generation();
    std::shared_ptr<const CachedFile> known;
    {
      MutexLock guard(mutex_);
      auto it = files_.find(path);
      if (it != files_.end()) {
        if (generation != 0 && it->second.generation == generation) return it->second.file;
        known = it->second.file;
      }
    }
    // Watched before it is looked at: a change after this is reported.
    bool watched = generation != 0;
    if (watched) {
      const std::string real = watch.resolve(path, &watched);
      if (!real.empty()) watched = watch.watchFile(real) && watched;
    }
    const uint64_t keptFor = watched ? generation : 0;

    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      remember(path, nullptr, keptFor);
      return nullptr;
    }
    if (known && matches(*known, st)) {
      remember(path, known, keptFor);
      return known;
    }
    auto file = std::make_shared<CachedFile>();
    // The descriptor's own stat describes exactly the content read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    char piece[4096];
    for (;;) {
      ssize_t n = ::read(fd.get(), piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return nullptr;
      if (n == 0) break;
      file->content.append(piece, static_cast<size_t>(n));
    }
    file->dev = st.st_dev;
    file->ino = st.st_ino;
    file->size = st.st_size;
    file->mtime = st.st_mtim;
    file->ctime = st.st_ctim;
    const time_t now = ::time(nullptr);
    const bool settled =
        now - st.st_mtim.tv_sec >= kSettleSeconds && static_cast<off_t>(file->content.size()) == st.st_size;
    if (settled) {
      remember(path, file, keptFor);
    } else {
      MutexLock guard(mutex_);
      files_.erase(path);
    }
    return file;
  }

 private:
  struct Entry {
    std::shared_ptr<const CachedFile> file;  // null: the file does not exist
    uint64_t generation = 0;                 // valid without a stat in it; 0: never
  };

  void remember(const std::string& path, std::shared_ptr<const CachedFile> file, uint64_t generation) {
    MutexLock guard(mutex_);
    if (!file && generation == 0) {
      files_.erase(path);
      return;
    }
    if (files_.size() >= kMaxCached && files_.find(path) == files_.end()) files_.clear();
    Entry& entry = files_[path];
    // Another request may have kept a newer look already.
    if (entry.generation > generation && generation != 0) return;
    entry.file = std::move(file);
    entry.generation = generation;
  }

  static constexpr size_t kMaxCached = 256;    // files remembered
  static constexpr time_t kSettleSeconds = 2;  // younger files are not remembered

  static bool same(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }
  static bool matches(const CachedFile& f, const struct stat& st) {
    return f.dev == st.st_dev && f.ino == st.st_ino && f.size == st.st_size && same(f.mtime, st.st_mtim) &&
           same(f.ctime, st.st_ctim);
  }

  PathWatch& watch_;
  Mutex mutex_;
  std::map<std::string, Entry> files_ GUARDED_BY(mutex_);
};

}  // namespace kelvane
