#include "web/StatusFigures.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/Exception.h"
#include "base/Format.h"
#include "config/Config.h"
#include "engine/DriveStatus.h"
#include "engine/QueueEstimate.h"
#include "engine/WriteRates.h"

namespace kelvane {
namespace {

const std::string kCellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const std::string kCellEnd = "</td>";

std::string cell(const std::string& content) { return kCellStart + content + kCellEnd; }

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string unescapeHTML(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    bool replaced = false;
    for (const auto& [entity, c] : {std::pair<const char*, char>{"&amp;", '&'},
                                    {"&lt;", '<'},
                                    {"&gt;", '>'},
                                    {"&quot;", '"'}}) {
      const size_t n = std::char_traits<char>::length(entity);
      if (text.compare(i, n, entity) == 0) {
        out += c;
        i += n - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i];
  }
  return out;
}

std::string stripTags(const std::string& html) {
  std::string out;
  bool inTag = false;
  for (char c : html) {
    if (c == '<') inTag = true;
    if (!inTag) out += c;
    if (c == '>') inTag = false;
  }
  return out;
}

std::string clockText(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return strprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string waitText(double seconds) {
  long s = std::lround(std::max(0.0, seconds));
  if (s >= 3600) return strprintf("%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  return strprintf("%ld:%02ld", s / 60, s % 60);
}

// The holder of a drive as the documents show it.
void fillOwner(DriveFigures& drive, const DriveHolder& holder, bool showUsers) {
  if (holder.connection == 0 || drive.state == kDriveFree) return;
  drive.connection = holder.connection;
  drive.medium = holder.medium;
  if (showUsers) drive.owner = holder.user;
}

}  // namespace

const char* StatusFigures::stateName(int state) {
  switch (state) {
    case kDriveFree: return "free";
    case kDriveReserved: return "reserved";
    case kDriveBlanking: return "blanking";
    case kDriveCreatingImage: return "creatingImage";
    case kDriveWriting: return "writing";
    case kDriveFixating: return "fixating";
    case kDriveVerifying: return "verifying";
    case kDriveReading: return "reading";
    default: return "unknown";
  }
}

// The fragment is "<h2>Server Configuration Error</h2>\n<h3>" message
// "</h3>\n" advice ..., or "<h1>Problem: store == NULL</h1>\n..." when the
// engine could not make its store.
std::string StatusFigures::errorMessage(const std::string& fragment) {
  const std::string open = "<h3>", close = "</h3>";
  size_t heading = fragment.find("Server Configuration Error</h2>");
  size_t start = fragment.find(open);
  if (heading != std::string::npos && start != std::string::npos) {
    size_t end = fragment.find(close, start);
    if (end != std::string::npos)
      return unescapeHTML(fragment.substr(start + open.size(), end - start - open.size()));
  }
  std::string first = fragment.substr(0, fragment.find('\n'));
  return unescapeHTML(stripTags(first));
}

StatusFigures StatusFigures::collect(const Config& config, Status& status, WriteRates& rates,
                                     const JobStatistics& statistics) {
  StatusFigures f;
  f.now = ::time(nullptr);
  std::string error = status.configurationError();
  if (!error.empty()) {
    f.configurationError = std::move(error);
    return f;
  }
  return collectState(config, status.sources(), rates, statistics);
}

StatusFigures StatusFigures::collectState(const Config& config, const Status::Sources& sources,
                                          WriteRates& rates, const JobStatistics& statistics) {
  StatusFigures f;
  f.now = ::time(nullptr);
  f.showUsers = config.showUsers;

  const double now = steadySeconds();
  const size_t writers =
      sources.writerTable ? std::min<size_t>(config.writers.size(), DriveStatusTable::kEntries) : 0;
  std::vector<QueueEstimate::Writer> loads;
  for (size_t i = 0; i < writers; ++i) {
    const int index = static_cast<int>(i);
    DriveStatus& entry = (*sources.writerTable)[index];
    DriveFigures w;
    w.number = index + 1;
    w.type = withoutTrailingBlanks(config.writers[i].type);
    w.state = entry.state.load();
    w.percent = entry.percent.load();
    w.fifo = entry.fifo.load();
    const DriveHolder holder = (*sources.writerTable).holder(index);
    fillOwner(w, holder, f.showUsers);
    if (w.state == kDriveReserved) {
      w.deadline = entry.deadline.load();
      w.secondsLeft = w.deadline > f.now ? static_cast<long>(w.deadline - f.now) : 0;
    }
    rates.observe(index, holder.connection, w.state, w.percent, now);
    w.rate = rates.rate(index);
    loads.push_back({w.state, w.percent, w.rate});
    f.writers.push_back(std::move(w));
  }
  if (config.copySupport && sources.readerTable) {
    const size_t readers = std::min<size_t>(config.readers.size(), DriveStatusTable::kEntries);
    for (size_t i = 0; i < readers; ++i) {
      DriveStatus& entry = (*sources.readerTable)[static_cast<int>(i)];
      DriveFigures r;
      r.number = static_cast<int>(i) + 1;
      r.type = withoutTrailingBlanks(config.readers[i].type);
      r.state = entry.state.load();
      fillOwner(r, (*sources.readerTable).holder(static_cast<int>(i)), f.showUsers);
      f.readers.push_back(std::move(r));
    }
  }

  f.openConnections = sources.openConnections ? sources.openConnections() : 0;
  f.maxOpenConnections = config.maxOpenConnections;
  if (sources.store) f.store = sources.store();
  if (f.store) {
    f.slots = f.store->slots;
  } else {
    f.slots = config.maxOpenSessions;
  }
  f.maxMBytesPerSession = config.maxMBytesPerSession;

  f.statistics = statistics.totals();
  f.recent = statistics.recent();
  if (!f.showUsers)
    for (JobRow& row : f.recent) row.user.clear();

  // The first `writers` connections of the queue hold a writer or are about
  // to take one; the others wait, and are told their rank as index - writers + 1.
  std::vector<int> queue;
  if (sources.writerQueue) queue = sources.writerQueue();
  f.typicalRate = rates.typicalRate();
  f.jobSeconds = QueueEstimate::jobSeconds(f.typicalRate);
  for (size_t i = 0; i < f.writers.size(); ++i)
    f.writers[i].freeInSeconds = QueueEstimate::remainingSeconds(loads[i], f.jobSeconds);
  if (writers > 0 && queue.size() > writers) {
    std::vector<double> waits =
        QueueEstimate::waits(loads, static_cast<int>(queue.size() - writers), f.jobSeconds);
    for (size_t i = writers; i < queue.size(); ++i) {
      WaitingFigures w;
      w.rank = static_cast<int>(i - writers) + 1;
      w.connection = queue[i];
      w.waitSeconds = waits[i - writers];
      w.estimatedStart = f.now + static_cast<time_t>(std::lround(w.waitSeconds));
      f.queue.push_back(w);
    }
  }
  return f;
}

std::string StatusFigures::queueSection(const StatusFigures& figures) {
  if (figures.queue.empty())
    return "<tr><td colspan=\"4\" bgcolor=\"<i18n>colorTableCellBackground</i18n>\">"
           "<i18n>nobody is waiting</i18n></td></tr>\n";
  std::string text;
  for (const WaitingFigures& w : figures.queue)
    text += "<tr>" + cell(std::to_string(w.rank)) + cell(std::to_string(w.connection)) +
            cell(clockText(w.estimatedStart)) + cell(waitText(w.waitSeconds)) + "</tr>\n";
  return text;
}

}  // namespace kelvane
