// ServableFiles: whether a file of the page root may be sent. The page root
// is the configuration directory, so only what the page server knows as its
// own is sent: pages (".html" and ".jnlp" templates) and the applet's
// archives (".jar") wherever they lie, the burn page's
// "burn.css" and "burn.js" at the top, and whatever lies below the applet's
// directory "Tessaly/" and the administrator's directory "pages/". Even
// those must lie inside the root and be none of the private files
// (configuration, accounts, greeting, history and log files, the TLS
// certificate and key), nor lie in a private directory (log, home, spool,
// export), nor be hidden or an editor's copy (a name beginning with "." or
// "#", or ending with "~", ".swp", ".bak" or ".orig"). Files are compared by
// identity and judged by their real path, so no spelling of a name and no
// link to a private file gets through.
//
// Every request asks, so the answers, and the identities they rest on, are
// kept until PathWatch reports a change of any directory looked into or of
// the mount table; where it cannot watch, everything is looked up anew each
// time. Process-wide; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"

namespace kelvane {

class Config;
class PathWatch;

class ServableFiles {
 public:
  /// The configuration's paths the answers depend on.
  struct Places {
    std::string root;  // the page root, without a trailing "/"
    std::string configFile, accountsFile, greetingFile, waitForCDFile;
    std::string logDir, homeDir, spoolDir, exportDir;
    std::string tlsCertificateFile, tlsKeyFile;
    bool operator==(const Places&) const = default;
  };
  /// Read under the configuration's reload lock.
  static Places placesOf(const Config& config, const std::string& root);

  explicit ServableFiles(PathWatch& watch);

  /// May the file at path be sent, given these places? False when it does
  /// not exist.
  bool isServable(const Places& places, const std::string& path);

  /// True for a name never sent whatever it holds: one beginning with "."
  /// or "#", or ending with "~", ".swp", ".bak" or ".orig".
  static bool isHiddenOrBackupName(const std::string& name);

  /// True for a path below the root (relative, "/"-separated, no "." or
  /// ".." parts) that names a kind of file the page server sends: a page or
  /// a ".jar" anywhere, the burn page's style and script at the top, anything below
  /// "Tessaly/" (the applet) or "pages/" (the administrator's own files).
  static bool isPagePath(const std::string& relative);

 private:
  // What a file is compared with: the root's real path and the identities
  // of the private files and directories.
  struct Identities {
    std::string realRoot;
    std::vector<std::pair<dev_t, ino_t>> files;
    std::vector<std::pair<dev_t, ino_t>> dirs;
    bool watched = true;  // every look-up behind them is watched
  };
  Identities identify(const Places& places);
  bool check(const Identities& ids, const std::string& path, bool* watched);

  static constexpr size_t kMaxAnswers = 1024;

  PathWatch& watch_;
  Mutex mutex_;
  uint64_t generation_ GUARDED_BY(mutex_) = 0;  // of what is kept; 0: nothing
  Places places_ GUARDED_BY(mutex_);
  std::shared_ptr<const Identities> identities_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, bool> answers_ GUARDED_BY(mutex_);
};

}  // namespace kelvane
