// Log: the process-wide log. Writes time-stamped, levelled lines to
// logDir/log (or standard output), folds runs of equal lines into one
// "repeated N times" line and has a category-based debug channel.
// Thread-safe: mutex_ serialises the writing of lines and the reopening of
// the file. The settings (level, debug text, log directory) are given by the
// configuration; this class knows nothing of it.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"

namespace kelvane {

class Log {
 public:
  /// The one log. Lives until the process exits (never destroyed, so that
  /// detached threads may log during exit).
  static Log& get();

  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Settings, given by the configuration whenever it is (re)read.
  void setLevel(int level) { level_.store(level); }
  int level() const { return level_.load(); }
  void setDebug(const std::string& categories);
  void setLogDir(const std::string& dir);
  std::string logDir() const;
  /// True when the category occurs in the debug text, whatever the level
  /// (for traces that are more than lines of the log).
  bool debugListed(const std::string& category) const;

  /// With toStdout the lines go to standard output; otherwise logDir/log is
  /// opened for appending. If that fails, every line is dropped silently.
  void open(bool toStdout);
  /// Closes and reopens logDir/log; also retries a file that could not be
  /// opened before. No-op on stdout and before open().
  void reopen();
  /// Async-signal-safe: asks for a reopen before the next line is written.
  void requestReopen() { reopenRequested_.store(true); }

  /// Writes text when the threshold is at least level.
  void log(int level, const std::string& text);
  /// Level 3 and 4 texts; cut to 1023 characters like the old format buffer.
  void info(const std::string& text);
  void verbose(const std::string& text);
  /// True when the category occurs in the debug text or the level is above 8.
  bool debugOn(const std::string& category) const;
  /// Level-9 line "category text", folded like the others.
  void debug(const std::string& category, const std::string& text);
  /// Debug line with the level field "*", bypassing the folding.
  void debugRaw(const std::string& category, const std::string& text);

  /// The descriptor of the log file, -1 if none (for async-safe crash notes).
  int fileDescriptor() const { return fd_.load(); }

 private:
  Log() = default;
  void write(int level, const std::string& text);
  void openFileLocked() REQUIRES(mutex_);
  void closeFileLocked() REQUIRES(mutex_);
  void reopenIfRequested();

  std::atomic<int> level_{1};
  std::atomic<bool> reopenRequested_{false};
  std::atomic<int> fd_{-1};

  mutable Mutex settingsMutex_;
  std::string debug_ GUARDED_BY(settingsMutex_);
  std::atomic<bool> anyDebug_{false};  // debug_ is not empty
  std::string logDir_ GUARDED_BY(settingsMutex_);

  Mutex mutex_;
  FILE* file_ GUARDED_BY(mutex_) = nullptr;
  bool toStdout_ GUARDED_BY(mutex_) = false;
  bool opened_ GUARDED_BY(mutex_) = false;  // open() was called
  int repeatCount_ GUARDED_BY(mutex_) = 0;
  std::string lastText_ GUARDED_BY(mutex_);
};

}  // namespace kelvane
