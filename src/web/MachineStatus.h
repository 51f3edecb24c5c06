// MachineStatus: the machine-readable status on the main port ("/status.json"
// and "/metrics") and the writer queue section of the status page
// ("<!-- queue -->"), with what they measure themselves: the job statistics
// and the writers' rates. One per daemon, made by the composition root;
// start() runs once at start-up on the main thread, the answers are built on
// the connection thread of each request.
#pragma once

#include <optional>
#include <string>

#include "engine/WriteRates.h"
#include "web/HTTPResponse.h"
#include "web/JobStatistics.h"
#include "web/StatusFigures.h"

namespace kelvane {

class Config;
class History;
class PageRegistry;
class Status;

class MachineStatus {
 public:
  static constexpr const char* kJsonURI = "/status.json";
  static constexpr const char* kMetricsURI = "/metrics";
  static constexpr const char* kQueueMarker = "<!-- queue -->";

  /// status: the configuration-error fragment and the live sources.
  MachineStatus(const Config& config, Status& status);
  MachineStatus(const MachineStatus&) = delete;
  MachineStatus& operator=(const MachineStatus&) = delete;

  /// Reads logDir/sessions into the job statistics (a missing file is no
  /// history), takes every job the history records from now on, and gives
  /// the page server the queue section and the two documents. Once, at
  /// start-up.
  void start(History& history, PageRegistry& pages);

  /// The answer when the URI (a query after "?" ignored) names one of the
  /// documents; nullopt for every other URI.
  std::optional<HTTPResponse> answer(const std::string& uri);

  /// Every figure of the documents and the queue section, now.
  StatusFigures figures();
  /// The same without looking at the configuration error (the queue).
  StatusFigures stateFigures();

 private:
  const Config& config_;
  Status& status_;
  JobStatistics statistics_;
  WriteRates rates_;
};

}  // namespace kelvane
