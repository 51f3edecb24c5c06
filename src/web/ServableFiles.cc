#include "web/ServableFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/Exception.h"
#include "base/PathWatch.h"
#include "config/Config.h"

namespace kelvane {

namespace {

// Inside dir (a real path), dir itself excluded.
bool isInside(const std::string& real, const std::string& dir) {
  if (dir.empty()) return false;
  if (dir == "/") return real.size() > 1 && real[0] == '/';
  return real.size() > dir.size() && real.compare(0, dir.size(), dir) == 0 && real[dir.size()] == '/';
}

bool endsWith(const std::string& text, const char* end) {
  const size_t n = strlen(end);
  return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

}  // namespace

bool ServableFiles::isHiddenOrBackupName(const std::string& name) {
  // Editors and tools leave these beside the files they change, with the
  // same contents: ".accounts.swp", "#config#", "greeting~", "config.orig".
  return !name.empty() && (name[0] == '.' || name[0] == '#' || name.back() == '~' || endsWith(name, ".swp") ||
                           endsWith(name, ".bak") || endsWith(name, ".orig"));
}

bool ServableFiles::isPagePath(const std::string& relative) {
  if (relative.empty()) return false;
  const size_t slash = relative.find('/');
  if (slash != std::string::npos && slash + 1 < relative.size()) {
    const std::string top = relative.substr(0, slash);
    if (top == "Tessaly" || top == "pages") return true;
  }
  // Templates anywhere, as a directory's index.html or a language variant,
  // and the applet's archives, which its start pages may name anywhere.
  if (endsWith(relative, ".html") || endsWith(relative, ".jnlp") || endsWith(relative, ".jar")) return true;
  // The burn page's other files are sent as they are; nothing else at the
  // top is (the configuration directory holds the private files, and an
  // administrator may keep a TLS key or other secrets beside them).
  return relative == "burn.css" || relative == "burn.js";
}

ServableFiles::Places ServableFiles::placesOf(const Config& config, const std::string& root) {
  Places places;
  places.root = root;
  places.configFile = config.configFile();
  places.accountsFile = config.accountsFile();
  places.greetingFile = config.greetingFile();
  places.waitForCDFile = config.waitForCDFile();
  places.logDir = config.logDir;
  places.homeDir = config.homeDir;
  places.spoolDir = config.spoolDir;
  places.tlsCertificateFile = config.TLScertificateFile;
  places.tlsKeyFile = config.TLSkeyFile;
  try {
    places.exportDir = config.active(Items::exportDir);
  } catch (const Exception&) {
  }
  return places;
}

ServableFiles::ServableFiles(PathWatch& watch) : watch_(watch) {}

ServableFiles::Identities ServableFiles::identify(const Places& places) {
  Identities ids;
  ids.realRoot = watch_.resolve(places.root, &ids.watched);
  auto identity = [&](const std::string& path, struct stat* st) {
    const std::string real = watch_.resolve(path, &ids.watched);
    return !real.empty() && ::stat(real.c_str(), st) == 0;
  };
  const std::string logDir = places.logDir + "/";
  for (const std::string& file :
       {places.configFile, places.accountsFile, places.accountsFile + ".new", places.greetingFile,
        places.waitForCDFile, logDir + "log", logDir + "connects", logDir + "sessions", logDir + "CDinfos",
        places.tlsCertificateFile, places.tlsKeyFile}) {
    struct stat st;
    if (!file.empty() && identity(file, &st)) ids.files.emplace_back(st.st_dev, st.st_ino);
  }
  for (const std::string& dir : {places.logDir, places.homeDir, places.spoolDir, places.exportDir}) {
    struct stat st;
    if (!dir.empty() && identity(dir, &st) && S_ISDIR(st.st_mode))
      ids.dirs.emplace_back(st.st_dev, st.st_ino);
  }
  return ids;
}

bool ServableFiles::check(const Identities& ids, const std::string& path, bool* watched) {
  const std::string real = watch_.resolve(path, watched);
  if (real.empty() || ids.realRoot.empty() || !isInside(real, ids.realRoot)) return false;

  // Only the kinds of file the page server knows, judged by where the file
  // really is: a link of a page's name to anything else is refused.
  if (!isPagePath(real.substr(ids.realRoot == "/" ? 1 : ids.realRoot.size() + 1))) return false;

  // No component below the root may be a hidden file or an editor's copy:
  // such copies of the private files hold what those hold.
  for (size_t start = ids.realRoot.size() + 1; start < real.size();) {
    size_t end = std::min(real.find('/', start), real.size());
    if (isHiddenOrBackupName(real.substr(start, end - start))) return false;
    start = end + 1;
  }

  struct stat doc;
  if (::stat(real.c_str(), &doc) != 0) return false;
  for (const auto& [dev, ino] : ids.files) {
    if (dev == doc.st_dev && ino == doc.st_ino) return false;
  }
  // A private directory inside the root is closed as a whole: neither the
  // file nor a directory between it and the root may be one. (One that
  // holds the whole root is covered by the private files.) Compared by
  // identity, so no spelling of the directory's path matters. Every one of
  // them was looked into while resolving, so it is watched.
  auto isPrivateDir = [&](const struct stat& st) {
    for (const auto& [dev, ino] : ids.dirs) {
      if (dev == st.st_dev && ino == st.st_ino) return true;
    }
    return false;
  };
  if (isPrivateDir(doc)) return false;
  for (size_t slash = real.rfind('/'); slash > ids.realRoot.size(); slash = real.rfind('/', slash - 1)) {
    struct stat dir;
    if (::stat(real.substr(0, slash).c_str(), &dir) != 0 || isPrivateDir(dir)) return false;
  }
  return true;
}

bool ServableFiles::isServable(const Places& places, const std::string& path) {
  // Taken before anything is looked up: a change after it makes the next
  // request's generation differ, so nothing kept outlives it.
  const uint64_t generation = watch_.generation();
  std::shared_ptr<const Identities> ids;
  if (generation != 0) {
    MutexLock guard(mutex_);
    if (generation == generation_ && places == places_) {
      auto it = answers_.find(path);
      if (it != answers_.end()) return it->second;
      ids = identities_;
    }
  }
  if (!ids) {
    auto fresh = std::make_shared<const Identities>(identify(places));
    ids = fresh;
    if (generation != 0 && fresh->watched) {
      MutexLock guard(mutex_);
      if (generation >= generation_) {
        generation_ = generation;
        places_ = places;
        identities_ = std::move(fresh);
        answers_.clear();
      }
    }
  }
  bool watched = ids->watched;
  const bool answer = check(*ids, path, &watched);
  if (generation != 0 && watched) {
    MutexLock guard(mutex_);
    if (generation == generation_ && identities_ == ids) {
      if (answers_.size() >= kMaxAnswers) answers_.clear();
      answers_[path] = answer;
    }
  }
  return answer;
}

}  // namespace kelvane
