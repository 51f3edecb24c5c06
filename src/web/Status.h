// Status: the status service. Keeps what the status documents show besides
// the live tables (the job statistics, read from the history at start and
// fed by every job recorded since; the writers' measured rates), takes one
// snapshot of the state (StatusFigures) for each document and renders the
// status page's sections from it; "/status.json" and "/metrics" are
// rendered from the same figures. Also the configuration-error fragment
// with its re-check, the About page and the status port. One per daemon,
// made by the composition root; the documents are built on the connection
// threads of the browsers. recheckMutex_ serialises the configuration
// re-check; the statistics and rates have mutexes of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "engine/JobRecord.h"
#include "engine/WriteRates.h"
#include "web/FigureSamples.h"
#include "web/HTTPResponse.h"
#include "web/JobStatistics.h"
#include "web/PageRegistry.h"
#include "web/StatusFigures.h"

namespace kelvane {

class Config;

class Status {
 public:
  static constexpr size_t kRecentRows = JobStatistics::kRecentRows;
  static constexpr const char* kJsonURI = "/status.json";
  static constexpr const char* kMetricsURI = "/metrics";
  static constexpr const char* kQueueMarker = "<!-- queue -->";

  explicit Status(Config& config);
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  /// Where the live values come from. REQUIRES: before any page is built.
  void setSources(StatusSources sources) { sources_ = std::move(sources); }

  /// Reads logDir/sessions (a missing file is no history), registers the
  /// pages and, when statusPortNo is not 0, starts the status port's thread
  /// (sending browsers to https when httpsOnly). Once, at start-up.
  void startStatus(PageRegistry& pages, bool httpsOnly = false);
  /// What takes each job the history records from now on: given to the
  /// history's listeners once the start has read the file. Called under
  /// the history's sessions mutex.
  std::function<void(const JobRecord& job, const RecentJob& recent)> jobListener();
  /// Gives the page server the status page's sections, its
  /// configuration-error fragment, the About page and the two documents.
  void registerPages(PageRegistry& pages);
  /// Reads the history from the text of a "sessions" file: every line counts
  /// as written before the start, and the last 10 fill the recent rows.
  void readHistory(const std::string& text);

  /// Counts one finished job (its result contains "OK" when it succeeded)
  /// and keeps its row, with how long its writing took (negative: it did
  /// not write). Safe from any thread.
  void addSession(const std::string& date, const std::string& time, const std::string& user,
                  int64_t sizeInKBytes, const std::string& result, const std::string& kind = "",
                  time_t writingSeconds = -1);

  /// Empty when all is well; else the fragment that takes the page's place.
  /// While the configuration has an error it is reloaded and checked again,
  /// and the engine started once the check passes. REQUIRES: the caller
  /// holds no share of the configuration's reload lock (a reload needs it).
  std::string configurationError();

  /// Everything the documents show, now: the configuration-error check
  /// first (a standing error leaves only its fragment), then one look at
  /// the state under the configuration's reload lock. REQUIRES: no share of
  /// that lock held.
  StatusFigures figures();
  /// One look at the state without the configuration-error check, for a
  /// page that has made the check already. REQUIRES: the configuration's
  /// reload lock held shared, or no re-check able to run (a job runs only
  /// while no configuration error stands).
  StatusFigures stateFigures();

  /// The answer when the URI (a query after "?" ignored) names one of the
  /// documents; nullopt for every other URI.
  std::optional<HTTPResponse> answer(const std::string& uri);

  // The status page's fragments, each a pure function of one snapshot.
  /// Every marker of the page with its fragment.
  static PageRegistry::SectionTexts sections(const StatusFigures& figures);
  static std::string readersSection(const StatusFigures& figures);
  static std::string connectionsSection(const StatusFigures& figures);
  static std::string recentSessionsSection(const StatusFigures& figures);
  static std::string storeSection(const StatusFigures& figures);
  static std::string statisticsSection(const StatusFigures& figures);
  static std::string writersSection(const StatusFigures& figures);
  /// Each writer's counters (since the start / in total) and service state.
  static std::string writerHealthSection(const StatusFigures& figures);
  /// The rows of the writer queue table.
  static std::string queueSection(const StatusFigures& figures);

  /// The whole About page.
  std::string aboutPage() const;
  static std::string aboutPage(const Config& config);
  /// The error fragment for a message and its HTML advice.
  static std::string errorFragment(const std::string& message, const std::string& advice);

 private:
  Config& config_;
  StatusSources sources_;
  JobStatistics statistics_;
  WriteRates rates_;
  std::unique_ptr<FigureSamples> samples_;  // made by startStatus, in the log directory

  Mutex recheckMutex_;  // held for a whole configurationError()
};

}  // namespace kelvane
