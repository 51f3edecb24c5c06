// MachineStatus: the machine-readable status on the main port ("/status.json"
// and "/metrics") and the writer queue section of the status page
// ("<!-- queue -->"). start() runs once at start-up on the main thread; the
// answers are built on the connection thread of each request.
#pragma once

#include <optional>
#include <string>

#include "web/HTTPResponse.h"

namespace kelvane {

class Config;
class History;
class PageRegistry;

class MachineStatus {
 public:
  static constexpr const char* kJsonURI = "/status.json";
  static constexpr const char* kMetricsURI = "/metrics";
  static constexpr const char* kQueueMarker = "<!-- queue -->";

  /// Reads logDir/sessions into the job statistics (a missing file is no
  /// history), takes every job the history records from now on, and gives
  /// the page server the queue section. Once, at start-up.
  static void start(const Config& config, History& history, PageRegistry& pages);

  /// The answer when the URI (a query after "?" ignored) names one of the
  /// documents; nullopt for every other URI.
  static std::optional<HTTPResponse> answer(const std::string& uri, const Config& config);
};

}  // namespace kelvane
