// Status: what the status pages show. Keeps the totals and the table rows of
// the last 10 sessions (read from the history at start, then one addSession
// per finished job) and builds every HTML fragment of the status page, the
// configuration-error fragment and the About page from the live state.
// One per daemon; the page fragments are built on the connection
// threads of the browsers. mutex_ guards the ring and the counters;
// recheckMutex_ serialises the configuration re-check of the error fragment.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"

namespace kelvane {

class Config;
class DriveStatusTable;
class History;
class PageRegistry;

/// One writer as the status page sees it.
struct WriterView {
  std::string type;    // the drive's type text
  int state = 0;       // 0 free, 1 reserved, 2 blanking, 3 image, 4 writing, 5 fixating, 6 verifying
  int percent = 0;     // progress of the current step
  time_t deadline = 0; // end of the reservation while waiting for a disc
  std::string client;  // "user@peer" of the reserving connection, empty if none
  std::string medium;  // the medium of the holder's job, empty when free
};

/// One reader: 0 free, 1 reserved, 7 reading.
struct ReaderView {
  std::string type;
  int state = 0;
};

/// The store's counters shown on the page.
struct StoreView {
  int sessionsTotal = 0;
  int openSessions = 0;
  int slots = 0;
  int64_t sizeInKBytes = 0;
  int64_t maxSizeInKBytes = 0;
};

class Status {
 public:
  static constexpr size_t kRecentRows = 10;

  /// Where the live values come from. Set once at start-up, before the first
  /// page is served; an empty function means there is nothing of that kind.
  struct Sources {
    std::function<std::vector<WriterView>()> writers;
    std::function<std::vector<ReaderView>()> readers;
    std::function<int()> openConnections;
    /// The store's counters; nullopt while there is no store.
    std::function<std::optional<StoreView>()> store;
    /// Starts the writing engine after a re-check has passed (creates the store).
    std::function<void(Config&)> startEngine;
    /// The connections waiting for a writer, in order; empty before the
    /// engine's start.
    std::function<std::vector<int>()> writerQueue;
    /// The drive tables themselves, for the figures; null: no drives.
    DriveStatusTable* writerTable = nullptr;
    DriveStatusTable* readerTable = nullptr;
  };

  const Sources& sources() const { return sources_; }

  explicit Status(Config& config);
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  /// REQUIRES: before any page is built.
  void setSources(Sources sources) { sources_ = std::move(sources); }

  /// Registers the pages, reads logDir/sessions (a missing file is no history), takes every job
  /// the history records from now on and, when statusPortNo is not 0, starts
  /// the status port's thread (sending browsers to https when
  /// httpsOnly). Once, at start-up.
  void startStatus(History& history, PageRegistry& pages, bool httpsOnly = false);
  /// Gives the page server the status sections, the configuration-error
  /// fragment and the About page of this object.
  void registerPages(PageRegistry& pages);
  /// Reads the history from the text of a "sessions" file: every line counts
  /// as written before the start, and the last 10 fill the recent rows.
  void readHistory(const std::string& text);

  /// Counts one finished job (its result contains "OK" when it succeeded)
  /// and stores its table row. Safe from any thread.
  void addSession(const std::string& date, const std::string& time, const std::string& user,
                  int64_t sizeInKBytes, const std::string& result);

  /// Empty when all is well; else the fragment that takes the page's place.
  /// While the configuration has an error it is reloaded and checked again,
  /// and the engine started once the check passes.
  std::string configurationError();

  // The fragments for the markers of status.html, from the live state.
  std::string readersSection() const;
  std::string connectionsSection() const;
  std::string recentSessionsSection() const;
  std::string storeSection() const;
  std::string statisticsSection() const;
  std::string writersSection() const;
  /// The whole About page.
  std::string aboutPage() const;

  // The same fragments from given values.
  static std::string writersSection(const std::vector<WriterView>& writers, bool showUsers,
                                    time_t now);
  static std::string readersSection(const std::vector<ReaderView>& readers, bool copySupport);
  static std::string connectionsSection(int openConnections, int maxOpenConnections,
                                        int openSessions, int slots);
  static std::string storeSection(const StoreView& store, int maxMBytesPerSession);
  static std::string aboutPage(const Config& config);
  /// The error fragment for a message and its HTML advice.
  static std::string errorFragment(const std::string& message, const std::string& advice);

 private:
  Config& config_;
  Sources sources_;

  mutable Mutex mutex_;
  std::deque<std::string> rows_ GUARDED_BY(mutex_);  // oldest first, at most kRecentRows
  int rowNumber_ GUARDED_BY(mutex_) = 0;
  int sessionsSinceStart_ GUARDED_BY(mutex_) = 0;
  int sessionsBeforeStart_ GUARDED_BY(mutex_) = 0;
  int64_t mbSinceStart_ GUARDED_BY(mutex_) = 0;
  int64_t mbBeforeStart_ GUARDED_BY(mutex_) = 0;

  Mutex recheckMutex_;  // held for a whole configurationError()
};

}  // namespace kelvane
