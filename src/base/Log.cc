/*
 * Turns texts into lines of the log, on standard output or in logDir/log. The calls filter by
 * level or category; a requested reopen is then carried out before the line is written and
 * flushed. Settings and file state have separate locks: settingsMutex_ is taken inside mutex_ when
 * a file is opened, so code holding settingsMutex_ must not log or reopen. Until open() is called,
 * file_ is null and lines are dropped.
 */
#include "base/Log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <new>

#include "base/Format.h"

namespace kelvane {
namespace {

constexpr size_t kMaxFormatted = 1023;

std::string prefix(const char* levelField) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  // The kernel task id tells the connection threads apart.
  static thread_local const long tid = syscall(SYS_gettid);
  // At 09:05:07, task 1234 and level 3 give "090507 T01234 L3".
  return strprintf("%02d%02d%02d T%05ld L%s", tm.tm_hour, tm.tm_min, tm.tm_sec, tid, levelField);
}

}  // namespace

Log& Log::get() {
  // Never destroyed: detached threads may still log while the process exits.
  alignas(Log) static unsigned char storage[sizeof(Log)];
  static Log* log = new (storage) Log();
  return *log;
}

void Log::setDebug(const std::string& categories) {
  MutexLock guard(settingsMutex_);
  debug_ = categories;
  anyDebug_.store(!categories.empty());
}

void Log::setLogDir(const std::string& dir) {
  MutexLock guard(settingsMutex_);
  // Takes effect at the next open() or reopen(); a file already open stays in use until then.
  logDir_ = dir;
}

std::string Log::logDir() const {
  MutexLock guard(settingsMutex_);
  return logDir_;
}

bool Log::debugListed(const std::string& category) const {
  MutexLock guard(settingsMutex_);
  // A plain substring search: the debug text "network" also lists the category "net".
  return debug_.find(category) != std::string::npos;
}

void Log::openFileLocked() {
  std::string path;
  {
    MutexLock guard(settingsMutex_);
    path = logDir_ + "/log";
  }
  file_ = fopen(path.c_str(), "ae");
  fd_.store(file_ ? fileno(file_) : -1);
}

void Log::closeFileLocked() {
  if (file_ && !toStdout_) fclose(file_);
  file_ = nullptr;
  fd_.store(-1);
}

void Log::open(bool toStdout) {
  MutexLock guard(mutex_);
  // Closed before toStdout_ changes, because closeFileLocked() needs the old value to avoid
  // closing stdout.
  closeFileLocked();
  toStdout_ = toStdout;
  opened_ = true;
  if (toStdout) {
    file_ = stdout;
    fd_.store(STDOUT_FILENO);
  } else {
    openFileLocked();
  }
}

void Log::reopen() {
  MutexLock guard(mutex_);
  // A file that could not be opened is tried again: the administrator may
  // have mended the log directory meanwhile.
  if (toStdout_ || !opened_) return;
  closeFileLocked();
  openFileLocked();
}

void Log::reopenIfRequested() {
  // The exchange takes and clears the request in one step, so one thread serves it and a request
  // made meanwhile is kept. Call this without mutex_, which reopen() locks.
  if (reopenRequested_.exchange(false)) reopen();
}

bool Log::debugOn(const std::string& category) const {
  if (level_.load() > 8) return true;
  // Asked for around every page replacement: without categories, no lock.
  if (!anyDebug_.load(std::memory_order_relaxed)) return false;
  MutexLock guard(settingsMutex_);
  return !debug_.empty() && debug_.find(category) != std::string::npos;
}

void Log::log(int level, const std::string& text) {
  if (level_.load() >= level) write(level, text);
}

void Log::info(const std::string& text) {
  if (level_.load() > 2) write(3, truncated(text, kMaxFormatted));
}

void Log::verbose(const std::string& text) {
  if (level_.load() > 3) write(4, truncated(text, kMaxFormatted));
}

void Log::debug(const std::string& category, const std::string& text) {
  // write() checks no threshold, so a listed category is logged even at level 1.
  if (debugOn(category)) write(9, category + " " + text);
}

void Log::debugRaw(const std::string& category, const std::string& text) {
  if (!debugOn(category)) return;
  reopenIfRequested();
  std::string line = prefix("*") + " " + truncated(text, kMaxFormatted) + "\n";
  MutexLock guard(mutex_);
  if (file_ == nullptr) return;
  fputs(line.c_str(), file_);
  fflush(file_);
}

void Log::write(int level, const std::string& text) {
  std::string lineText;
  lineText.reserve(text.size());
  for (char c : text) {
    if (c == '\n')
      lineText += "<br>";
    else
      lineText += c;
  }
  reopenIfRequested();
  {
    MutexLock guard(mutex_);
    if (file_ == nullptr) return;
    // Compares the text alone, without time, thread or level. The texts A, A, A, B give A,
    // "repeated 2 times", B: the count is written only once a different text arrives.
    if (lineText == lastText_) {
      ++repeatCount_;
    } else {
      if (repeatCount_ > 0) {
        fprintf(file_, "repeated %d times\n", repeatCount_);
        repeatCount_ = 0;
      }
      std::string line = prefix(std::to_string(level).c_str()) + " " + lineText + "\n";
      fwrite(line.data(), 1, line.size(), file_);
    }
    lastText_ = std::move(lineText);
    // Flushed under the lock: a reopen on another thread may close the file.
    fflush(file_);
  }
}

}  // namespace kelvane
