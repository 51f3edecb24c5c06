/*
 * Collects the figures for each request and has StatusJson or Metrics turn them into a response.
 * start() connects the object to its surroundings: the history feeds finished jobs into the
 * statistics, and the page registry calls back for the queue section and both documents.
 */
#include "web/MachineStatus.h"

#include <fstream>
#include <sstream>

#include "config/Config.h"
#include "server/History.h"
#include "web/HTTPRequest.h"
#include "web/Metrics.h"
#include "web/PageRegistry.h"
#include "web/Status.h"
#include "web/StatusJson.h"

namespace kelvane {

MachineStatus::MachineStatus(const Config& config, Status& status)
    : config_(config), status_(status) {}

void MachineStatus::start(History& history, PageRegistry& pages) {
  std::ifstream in(config_.logDir + "/sessions", std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    statistics_.readHistory(text.str());
  }
  // The callbacks registered here and below keep a bare this, so this object must outlive their
  // use. The old sessions are read before the listener is added.
  history.addJobListener([this](const JobRecord& job, const RecentJob& recent) {
    JobRow row;
    row.date = recent.date;
    row.time = recent.time;
    row.user = recent.user;
    row.kind = job.kind;
    row.kBytes = recent.kBytes;
    row.result = recent.status;
    statistics_.add(std::move(row));
  });
  // Sections are filled only when the page found no configuration error.
  pages.registerSection(kQueueMarker, [this](const HTTPRequest&) {
    return StatusFigures::queueSection(stateFigures());
  });
  // The registry and answer() both cut the URI at the first '?', so a request routed by one of
  // these paths finds a value to dereference.
  for (const char* uri : {kJsonURI, kMetricsURI})
    pages.registerDocument(uri, [this](const HTTPRequest& request) { return *answer(request.uri()); });
}

StatusFigures MachineStatus::stateFigures() {
  return StatusFigures::collectState(config_, status_.sources(), rates_, statistics_);
}

StatusFigures MachineStatus::figures() {
  return StatusFigures::collect(config_, status_, rates_, statistics_);
}

std::optional<HTTPResponse> MachineStatus::answer(const std::string& uri) {
  // Without a '?', find() returns npos and substr() takes the whole URI.
  const std::string path = uri.substr(0, uri.find('?'));
  if (path != kJsonURI && path != kMetricsURI) return std::nullopt;
  StatusFigures f = figures();
  HTTPResponse response;
  if (path == kJsonURI)
    response.setContent(StatusJson::document(f), StatusJson::kContentType);
  else
    response.setContent(Metrics::exposition(f), Metrics::kContentType);
  return response;
}

}  // namespace kelvane
