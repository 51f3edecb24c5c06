// History: the history files under logDir ("connects", "sessions",
// "CDinfos", and "admin" for what administrators did) and the error mail. One per daemon; each file has its
// own mutex so lines of parallel connections never mix. Lock order: cdinfosMutex_ is taken inside
// sessionsMutex_. The line builders are pure and tested on their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "engine/JobRecord.h"
#include "engine/SessionsLine.h"

namespace kelvane {

class Receipt;

class History {
 public:
  History() = default;
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  /// Where the files go and where error mails go (empty: no mail).
  void setLogDir(const std::string& dir);
  void setErrorMailAddress(const std::string& address);
  /// Adds a listener of every recorded job (the status documents' list),
  /// called under the sessions mutex: a listener never records jobs.
  void addJobListener(std::function<void(const JobRecord&, const RecentJob&)> listener);

  /// Writes the sessions line, tells the listeners, writes the CDinfos
  /// line and then, outside every lock, mails a failure. A file that cannot
  /// be opened is skipped.
  void recordJob(const JobRecord& job, time_t now);
  /// Appends the receipt of a data burn, on one line, to the "receipts"
  /// file (beside the three others, whose lines stay as they are).
  void recordReceipt(const Receipt& receipt);
  /// The result text of a job the daemon did not live to finish.
  static constexpr const char* kInterrupted = "interrupted by a restart";

  /// A job under way, as a record of its own in logDir's "running"
  /// directory from its start to its end, so that a job the daemon did not
  /// live to finish (stopped, killed, the machine down) is in the history
  /// after the next start. Made and ended on the job's thread; a record
  /// that cannot be written is skipped, as a history line is.
  class RunningJob {
   public:
    RunningJob(History& history, const JobRecord& job);
    ~RunningJob();
    RunningJob(const RunningJob&) = delete;
    RunningJob& operator=(const RunningJob&) = delete;
    /// Writing to the disc has begun: the disc is spoilt if the job ends here.
    void writingBegun(time_t when);
    /// The job recorded a write's end in the history (ok: it succeeded).
    void recorded(bool ok) { lastOk_ = ok; }

   private:
    void write() const;
    const History& history_;
    std::string path_;  // empty: no log directory
    JobRecord job_;
    bool lastOk_ = false;
  };
  /// The daemon is stopping (SIGTERM): a job that fails from now on fails
  /// because its tools are being ended; its record stays, to be recorded
  /// as interrupted at the next start, and its failure is not recorded.
  void beginShutdown() { stopping_ = true; }
  bool stopping() const { return stopping_; }
  /// Once per daemon, at its start: each job left in the "running"
  /// directory becomes a history entry with the result kInterrupted (dated
  /// by its record's last change), and its record goes.
  void recordInterruptedJobs();
  /// A running job's record and back (nullopt: not one).
  static std::string runningRecord(const JobRecord& job);
  static std::optional<JobRecord> parseRunningRecord(const std::string& text);

  /// Appends the connects line of a finished connection.
  void recordConnection(time_t connectionStart, const std::string& userName, time_t now,
                        int64_t bytesReceived);
  /// Appends the "admin" line of an administrator's action: its words,
  /// what it was done to among them ("hold", "job", "7").
  void recordAdminAction(const std::string& administrator, const std::vector<std::string>& action,
                         time_t now);

  /// The last jobs (at most max, the latest first) of the account userName
  /// as the sessions file holds them; only its last part is read, so a
  /// long history costs no more than a short one.
  std::vector<SessionsLine::Entry> recentJobsOf(const std::string& userName, size_t max);
  static constexpr long kRecentBytes = 256 * 1024;

  // Pure line builders.
  static std::string durationText(time_t seconds);
  static int64_t bytesWritten(const JobRecord& job);
  static std::string statusWord(const std::string& status);  // blanks become "_"
  /// A field as the files hold it: control characters and blanks become
  /// "_" (as in the accounts file), so that a name can neither end a line
  /// nor shift the words of its row.
  static std::string field(const std::string& text);
  static std::string sessionsLine(const JobRecord& job, time_t now);
  static std::string cdinfosLine(const JobRecord& job);
  static std::string connectsLine(time_t connectionStart, const std::string& userName, time_t now,
                                  int64_t bytesReceived);
  static std::string mailBody(const JobRecord& job);
  /// "<date time> <administrator> <word>...": each word a field.
  static std::string adminLine(const std::string& administrator, const std::vector<std::string>& action,
                               time_t now);

 private:
  static bool append(const std::string& path, const std::string& line);
  void sendMail(const std::string& address, const std::string& body);
  /// recordJob's part under the sessions mutex: the sessions line, the
  /// listeners, the CDinfos line. False when the sessions file is shut.
  bool recordJobLines(const JobRecord& job, time_t now, const std::string& logDir,
                      const std::vector<std::function<void(const JobRecord&, const RecentJob&)>>& listeners)
      EXCLUDES(sessionsMutex_);

  Mutex settingsMutex_;
  std::string logDir_ GUARDED_BY(settingsMutex_);
  std::string mailAddress_ GUARDED_BY(settingsMutex_);
  std::vector<std::function<void(const JobRecord&, const RecentJob&)>> listeners_ GUARDED_BY(settingsMutex_);

  std::atomic<bool> interruptedRecorded_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> runningSerial_{0};
  Mutex connectsMutex_;
  Mutex receiptsMutex_;
  Mutex adminMutex_;
  Mutex sessionsMutex_;                                // taken before cdinfosMutex_
  Mutex cdinfosMutex_ ACQUIRED_AFTER(sessionsMutex_);  // taken inside sessionsMutex_
};

}  // namespace kelvane
