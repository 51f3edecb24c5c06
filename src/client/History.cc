/*
 * Turns finished jobs, connections, receipts and administrators' actions into lines appended to
 * text files, and mails failed jobs. The recording methods copy the settings under settingsMutex_,
 * release it, and then take the mutex of the file they write, so slow disk work never blocks the
 * settings. A job under way also keeps a small record on disk through RunningJob;
 * recordInterruptedJobs() reads what an earlier run left there and passes it to recordJob() like
 * any other ended job. recentJobsOf() reads the sessions file back, which works only because the
 * line builders pass names through field().
 */
#include "client/History.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sstream>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/TimeText.h"
#include "base/UniqueFile.h"
#include "process/SendMail.h"
#include "store/Receipt.h"

namespace kelvane {

// The directory is copied at each use, so a change counts from the next line on; a RunningJob
// keeps the path it was made with.
void History::setLogDir(const std::string& dir) {
  MutexLock guard(settingsMutex_);
  logDir_ = dir;
}

void History::setErrorMailAddress(const std::string& address) {
  MutexLock guard(settingsMutex_);
  mailAddress_ = address;
}

// Nothing removes a listener, so whatever it captures must live as long as jobs are recorded. It
// is called on the thread that records the job.
void History::addJobListener(std::function<void(const JobRecord&, const RecentJob&)> listener) {
  MutexLock guard(settingsMutex_);
  listeners_.push_back(std::move(listener));
}

// Counts within one day: 90061 seconds lose 86400 and give "01:01:01". A negative span, as after a
// clock change, wraps round instead of printing a minus sign: -1 gives "23:59:59".
std::string History::durationText(time_t seconds) {
  long s = static_cast<long>(seconds) % 86400;
  if (s < 0) s += 86400;
  return strprintf("%02ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
}

// Counts in half-kilobyte units per block, in whole numbers: with 1000 current and 200 remaining
// blocks of 2048 bytes, 800 * 4 / 2 * 1024 = 1638400. A sector size of 2352 also divides to 4, so
// it gives the same result. Nothing written, or more remaining than current, gives 0.
int64_t History::bytesWritten(const JobRecord& job) {
  if (job.blocksCurrent <= job.blocksRemaining) return 0;
  return (job.blocksCurrent - job.blocksRemaining) * (job.sectorSize / 512) / 2 * 1024;
}

std::string History::statusWord(const std::string& status) { return field(status); }

std::string History::field(const std::string& text) {
  std::string out = text;
  // The cast in the test matters: where char is signed, bytes from 0x80 up would be negative and
  // count as blanks, which would destroy UTF-8 names.
  for (char& c : out)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) c = '_';
  return out;
}

// The first duration runs from the session's start to the burn's start, the second from the start
// of writing to now. The name is padded to 20 characters but not cut, so a longer one shifts the
// columns, not the words.
std::string History::sessionsLine(const JobRecord& job, time_t now) {
  return strprintf("%s %-20s ", dateTimeText(job.connectionStart).c_str(), field(job.userName).c_str()) +
         durationText(job.burnStart - job.sessionStart) + " " + durationText(now - job.writeStart) + " " +
         std::to_string(bytesWritten(job)) + " " + job.kind + " " + statusWord(job.status) + "\n";
}

std::string History::cdinfosLine(const JobRecord& job) {
  return strprintf("%-4d %4d %4d %14s %2s %6lld %6lld %6lld %2d", job.manufacturerIndex, -1, -1, "unknown",
                   job.erasable ? "RW" : "R", static_cast<long long>(job.blocksTotal),
                   static_cast<long long>(job.blocksCurrent), static_cast<long long>(job.blocksRemaining),
                   job.writeSpeed) +
         " " + statusWord(job.status) + "\n";
}

std::string History::connectsLine(time_t connectionStart, const std::string& userName, time_t now,
                                  int64_t bytesReceived) {
  return strprintf("%s %-20s ", dateTimeText(connectionStart).c_str(), field(userName).c_str()) +
         strprintf("%s %10lld\n", durationText(now - connectionStart).c_str(),
                   static_cast<long long>(bytesReceived));
}

std::string History::mailBody(const JobRecord& job) {
  // One line for a reader: only what would break the line goes.
  auto oneLine = [](std::string text) {
    // Blanks stay here, unlike in field(), since nothing splits the mail into words.
    for (char& c : text)
      if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) c = '_';
    return text;
  };
  return dateTimeText(job.connectionStart) + " " + oneLine(job.userName) + " " + job.kind + " " +
         oneLine(job.status) + "\n";
}

// The result tells whether the file could be opened. Opening it for each line and closing it on
// return puts the line in the file before the caller gives up its mutex.
bool History::append(const std::string& path, const std::string& line) {
  UniqueFile f = openFile(path, "ae");
  if (!f) return false;
  fwrite(line.data(), 1, line.size(), f.get());
  return true;
}

void History::sendMail(const std::string& address, const std::string& body) {
  // The qualified name reaches the free function; a plain sendMail would find this member.
  kelvane::sendMail(address, "CD-Writer-Error", body);
}

void History::recordJob(const JobRecord& job, time_t now) {
  std::string logDir, address;
  std::vector<std::function<void(const JobRecord&, const RecentJob&)>> listeners;
  {
    MutexLock guard(settingsMutex_);
    logDir = logDir_;
    address = mailAddress_;
    // A copy, so that listeners run without settingsMutex_ held.
    listeners = listeners_;
  }
  // The mail program may take a minute: it runs after the lock, or every
  // job ending on every connection would wait behind it.
  if (!recordJobLines(job, now, logDir, listeners)) return;
  // Any status other than exactly "OK" is mailed, an interrupted job's included.
  if (job.status != "OK" && !address.empty()) sendMail(address, mailBody(job));
}

bool History::recordJobLines(
    const JobRecord& job, time_t now, const std::string& logDir,
    const std::vector<std::function<void(const JobRecord&, const RecentJob&)>>& listeners) {
  // Held to the end of the function, so that both files and the listeners get the jobs in the same
  // order.
  MutexLock sessions(sessionsMutex_);
  if (!append(logDir + "/sessions", sessionsLine(job, now))) return false;
  if (!listeners.empty()) {
    struct tm tm {};
    // localtime_r fills a local struct; localtime's shared buffer could be overwritten by another
    // thread.
    localtime_r(&now, &tm);
    RecentJob row;
    row.date = strprintf("%4d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    row.time = strprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    row.user = job.clientUserName + "@" + job.peerName;
    row.kBytes = bytesWritten(job) / 1024;
    row.status = job.status;
    for (const auto& listener : listeners) listener(job, row);
  }
  MutexLock cdinfos(cdinfosMutex_);
  append(logDir + "/CDinfos", cdinfosLine(job));
  return true;
}

// The leading 1 is the format's version, which parseRunningRecord() checks. Each text goes through
// field() because the parser splits at blanks; "Jane Doe" therefore comes back as "Jane_Doe".
// Block counts and status are not kept.
std::string History::runningRecord(const JobRecord& job) {
  return strprintf("1 %lld %lld %lld %lld ", static_cast<long long>(job.connectionStart),
                   static_cast<long long>(job.sessionStart), static_cast<long long>(job.burnStart),
                   static_cast<long long>(job.writeStart)) +
         field(job.kind) + " " + field(job.userName) + " " + field(job.clientUserName) + " " +
         field(job.peerName) + "\n";
}

std::optional<JobRecord> History::parseRunningRecord(const std::string& text) {
  std::istringstream in(text);
  int version = 0;
  long long connectionStart = 0, sessionStart = 0, burnStart = 0, writeStart = 0;
  JobRecord job;
  // A missing word or a bad number fails the whole chain, so a cut or foreign text gives nullopt,
  // not a half-filled job.
  if (!(in >> version >> connectionStart >> sessionStart >> burnStart >> writeStart >> job.kind >>
        job.userName >> job.clientUserName >> job.peerName) ||
      version != 1)
    return std::nullopt;
  job.connectionStart = static_cast<time_t>(connectionStart);
  job.sessionStart = static_cast<time_t>(sessionStart);
  job.burnStart = static_cast<time_t>(burnStart);
  job.writeStart = static_cast<time_t>(writeStart);
  return job;
}

History::RunningJob::RunningJob(History& history, const JobRecord& job) : history_(history), job_(job) {
  std::string logDir;
  {
    MutexLock guard(history.settingsMutex_);
    logDir = history.logDir_;
  }
  // With path_ left empty, write() and the destructor do nothing, and the job itself goes on.
  if (logDir.empty()) return;
  const std::string dir = logDir + "/running";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  // Process id and serial number, such as "4711-0" and then "4711-1", keep the records of parallel
  // jobs apart.
  path_ = dir + "/" + strprintf("%ld-%u", static_cast<long>(::getpid()), history.runningSerial_.fetch_add(1));
  write();
}

History::RunningJob::~RunningJob() {
  // A job that ends because the daemon stops leaves its record behind,
  // unless its last write had succeeded.
  if (history_.stopping() && !lastOk_) return;
  if (!path_.empty()) ::unlink(path_.c_str());
}

void History::RunningJob::writingBegun(time_t when) {
  job_.writeStart = when;
  // An earlier write's success no longer counts: if the daemon stops during this one, the record
  // must stay.
  lastOk_ = false;
  write();
}

void History::RunningJob::write() const {
  if (path_.empty()) return;
  // Whole or not at all: a record cut by the daemon's death is none.
  const std::string temporary = path_ + ".new";
  {
    // The inner block closes the file, and so flushes it, before the rename gives it its final
    // name.
    UniqueFile f = openFile(temporary, "we");
    if (!f) return;
    const std::string record = runningRecord(job_);
    if (fwrite(record.data(), 1, record.size(), f.get()) != record.size()) return;
  }
  ::rename(temporary.c_str(), path_.c_str());
}

void History::recordInterruptedJobs() {
  // Only the first call gets through. Engine::start() can run again while jobs are under way, and
  // their live records would then be taken for interrupted ones.
  if (interruptedRecorded_.exchange(true)) return;
  std::string logDir;
  {
    MutexLock guard(settingsMutex_);
    logDir = logDir_;
  }
  const std::string dir = logDir + "/running";
  // The names are gathered first, because the loop below deletes files from the directory being
  // listed.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
  }
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    // Only plain files of the daemon's own: nothing else is read as a job.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) {
      ::unlink(path.c_str());
      continue;
    }
    std::string text;
    if (UniqueFile f = openFile(path, "re")) {
      char buffer[4097];
      const size_t n = fread(buffer, 1, sizeof buffer - 1, f.get());
      text.assign(buffer, n);
    }
    ::unlink(path.c_str());
    // The file is unlinked before the job is recorded, so a crash from here on does not bring the
    // same job into the history twice.
    std::optional<JobRecord> job = parseRunningRecord(text);
    if (!job) continue;
    job->status = kInterrupted;
    // When it was last heard of: its start, or when writing began.
    const time_t last = std::max<time_t>(st.st_mtime, job->burnStart);
    // A job that never began writing gets a write time of zero. Left at 0, the start would be 1970
    // and the duration in the sessions line meaningless.
    if (job->writeStart == 0) job->writeStart = last;
    Log::get().info("the job of " + job->userName + " started " + dateTimeText(job->burnStart) + " was " +
                    kInterrupted);
    recordJob(*job, last);
  }
}

std::vector<SessionsLine::Entry> History::recentJobsOf(const std::string& userName, size_t max) {
  std::string logDir;
  {
    MutexLock guard(settingsMutex_);
    logDir = logDir_;
  }
  std::string text;
  {
    // Shared with recordJobLines(), so a line being appended is never read half done.
    MutexLock sessions(sessionsMutex_);
    UniqueFile f = openFile(logDir + "/sessions", "re");
    if (!f) return {};
    if (fseek(f.get(), 0, SEEK_END) == 0) {
      // Beyond kRecentBytes only the tail is read: a file of 300000 bytes is read from 37856. The
      // "\n" put in front marks the text as cut for the step after the lock.
      const long size = ftell(f.get());
      // From the start of a line: the part before the first line end goes.
      if (size > kRecentBytes && fseek(f.get(), size - kRecentBytes, SEEK_SET) == 0)
        text = "\n";
      else
        rewind(f.get());
    }
    char buffer[8192];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f.get())) > 0) text.append(buffer, n);
  }
  if (text.rfind("\n", 0) == 0 && text.size() > 1) {
    // Cut in the middle of a line: that line is not whole.
    size_t end = text.find('\n', 1);
    // "\nrt OK\nnext\n" becomes "next\n". Without a further line end nothing whole is left, and
    // the text becomes empty.
    text.erase(0, end == std::string::npos ? text.size() : end + 1);
  }
  // The file holds names as field() writes them, so the name sought must take the same form.
  const std::string name = field(userName);
  std::vector<SessionsLine::Entry> found;
  SessionsLine::forEach(text, [&](const std::string& line) {
    std::optional<SessionsLine::Entry> entry = SessionsLine::parse(line);
    if (!entry || entry->user != name) return;
    while (!entry->result.empty() && (entry->result.back() == '\n' || entry->result.back() == '\r'))
      entry->result.pop_back();
    found.push_back(std::move(*entry));
  });
  std::vector<SessionsLine::Entry> latest;
  // The file runs from oldest to latest, so walking backwards gives the latest first; a max of 0
  // gives an empty list.
  for (auto it = found.rbegin(); it != found.rend() && latest.size() < max; ++it) latest.push_back(*it);
  return latest;
}

void History::recordConnection(time_t connectionStart, const std::string& userName, time_t now,
                               int64_t bytesReceived) {
  std::string logDir;
  {
    MutexLock guard(settingsMutex_);
    logDir = logDir_;
  }
  // Taken after settingsMutex_ is released, so the two are never held together here.
  MutexLock guard(connectsMutex_);
  append(logDir + "/connects", connectsLine(connectionStart, userName, now, bytesReceived));
}

void History::recordReceipt(const Receipt& receipt) {
  std::string logDir;
  {
    MutexLock guard(settingsMutex_);
    logDir = logDir_;
  }
  MutexLock guard(receiptsMutex_);
  append(logDir + "/receipts", receipt.jsonLine());
}

std::string History::adminLine(const std::string& administrator, const std::vector<std::string>& action,
                               time_t now) {
  std::string line = dateTimeText(now) + " " + field(administrator);
  // An empty word becomes "-" so that the later words keep their places: "hold", "", "7" is
  // written as "hold - 7".
  for (const std::string& word : action) line += " " + field(word.empty() ? "-" : word);
  return line + "\n";
}

void History::recordAdminAction(const std::string& administrator, const std::vector<std::string>& action,
                                time_t now) {
  std::string logDir;
  {
    MutexLock guard(settingsMutex_);
    logDir = logDir_;
  }
  MutexLock guard(adminMutex_);
  append(logDir + "/admin", adminLine(administrator, action, now));
}

}  // namespace kelvane
