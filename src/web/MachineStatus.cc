#include "web/MachineStatus.h"

#include <fstream>
#include <sstream>

#include "config/Config.h"
#include "server/History.h"
#include "web/HTTPServer.h"
#include "web/PageRegistry.h"
#include "web/JobStatistics.h"
#include "web/Metrics.h"
#include "web/StatusFigures.h"
#include "web/StatusJson.h"

namespace kelvane {

void MachineStatus::start(const Config& config, History& history, PageRegistry& pages) {
  std::ifstream in(config.logDir + "/sessions", std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    JobStatistics::get().readHistory(text.str());
  }
  history.addJobListener([](const JobRecord& job, const RecentJob& recent) {
    JobRow row;
    row.date = recent.date;
    row.time = recent.time;
    row.user = recent.user;
    row.kind = job.kind;
    row.kBytes = recent.kBytes;
    row.result = recent.status;
    JobStatistics::get().add(std::move(row));
  });
  const Config* c = &config;  // the process-wide configuration outlives every page
  // Sections are filled only when the page found no configuration error.
  pages.registerSection(kQueueMarker, [c](const HTTPRequest&) {
    return StatusFigures::queueSection(StatusFigures::collectState(*c, Status::get().sources()));
  });
}

std::optional<HTTPResponse> MachineStatus::answer(const std::string& uri, const Config& config) {
  const std::string path = uri.substr(0, uri.find('?'));
  if (path != kJsonURI && path != kMetricsURI) return std::nullopt;
  StatusFigures figures = StatusFigures::collect(config);
  HTTPResponse response;
  if (path == kJsonURI)
    response.setContent(StatusJson::document(figures), StatusJson::kContentType);
  else
    response.setContent(Metrics::exposition(figures), Metrics::kContentType);
  return response;
}

}  // namespace kelvane
