// History: the three history files under logDir ("connects", "sessions",
// "CDinfos") and the error mail. One per daemon; each file has its own mutex so
// lines of parallel connections never mix. Lock order: cdinfosMutex_ is taken
// inside sessionsMutex_. The line builders are pure and tested on their own.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Mutex.h"

namespace kelvane {

/// What a job tells the history about itself and its disc.
struct JobRecord {
  time_t connectionStart = 0;
  std::string userName = "unknown";        // the connection's user
  std::string clientUserName = "unknown";  // the user on the client machine
  std::string peerName = "unknown";
  time_t sessionStart = 0;  // when the session was opened
  time_t burnStart = 0;     // when the burn command started
  time_t writeStart = 0;    // when writing started
  // Facts about the disc.
  int64_t blocksTotal = 0;
  int64_t blocksCurrent = 0;
  int64_t blocksRemaining = 0;
  int sectorSize = 2048;
  int manufacturerIndex = -1;
  bool erasable = false;
  int writeSpeed = 0;
  std::string kind;    // "S" data session, "I" track session, "C" copy
  std::string status;  // "OK" or the error message
};

/// One row of the status page's list of recent jobs.
struct RecentJob {
  std::string date;   // "YYYYMMDD"
  std::string time;   // "HH:MM:SS"
  std::string user;   // client user name "@" peer name
  int64_t kBytes = 0;
  std::string status;
};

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
  /// Appends the connects line of a finished connection.
  void recordConnection(time_t connectionStart, const std::string& userName,
                        time_t now, int64_t bytesReceived);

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
  static std::string connectsLine(time_t connectionStart, const std::string& userName,
                                  time_t now, int64_t bytesReceived);
  static std::string mailBody(const JobRecord& job);

  /// A line of the "sessions" file read back: date, time, user, bytes
  /// written, kind and result (the rest of the line as it stands, its line
  /// end included when the line had one). Words are separated by blanks and
  /// tabs, a line end closes the last; date, time and user are cut to 79
  /// bytes. nullopt for a line of fewer than six words or without a byte
  /// count.
  struct SessionsEntry {
    std::string date, time, user, kind, result;
    long long bytes = 0;
  };
  static std::optional<SessionsEntry> parseSessionsLine(const std::string& line);
  /// Each line of a "sessions" file's text, its line end kept, cut to the
  /// longest line that is looked at (4095 bytes).
  static void forEachSessionsLine(const std::string& text,
                                  const std::function<void(const std::string& line)>& visit);

 private:
  static bool append(const std::string& path, const std::string& line);
  void sendMail(const std::string& address, const std::string& body);
  /// recordJob's part under the sessions mutex: the sessions line, the
  /// listeners, the CDinfos line. False when the sessions file is shut.
  bool recordJobLines(
      const JobRecord& job, time_t now, const std::string& logDir,
      const std::vector<std::function<void(const JobRecord&, const RecentJob&)>>& listeners)
      EXCLUDES(sessionsMutex_);

  Mutex settingsMutex_;
  std::string logDir_ GUARDED_BY(settingsMutex_);
  std::string mailAddress_ GUARDED_BY(settingsMutex_);
  std::vector<std::function<void(const JobRecord&, const RecentJob&)>> listeners_
      GUARDED_BY(settingsMutex_);

  Mutex connectsMutex_;
  Mutex sessionsMutex_;                             // taken before cdinfosMutex_
  Mutex cdinfosMutex_ ACQUIRED_AFTER(sessionsMutex_);  // taken inside sessionsMutex_
};

}  // namespace kelvane
