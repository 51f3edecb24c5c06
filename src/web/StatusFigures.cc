/*
 * Turns the drive tables, the store, the queues and the job statistics into one plain value.
 * collect() walks the writers first, feeding each reading to the write rates, then takes the
 * readers, the session places and the statistics, and last the writer queue, whose estimates need
 * the rates from the whole walk. It leaves configurationError and samples unset. Separately,
 * errorMessage() brings an error fragment back to plain text and stateName() gives a state code
 * its word.
 */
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

// Seconds on a clock that never steps back, so a change of the system time cannot distort a rate
// measured between two readings.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Undoes four entities in a single pass. What has been put out is not looked at again, so
// "&amp;lt;" becomes "&lt;" and not "<"; any other entity stays as it stands.
std::string unescapeHTML(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    bool replaced = false;
    for (const auto& [entity, c] :
         {std::pair<const char*, char>{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}}) {
      const size_t n = std::char_traits<char>::length(entity);
      if (text.compare(i, n, entity) == 0) {
        out += c;
        // The loop's own ++i takes the last step past the entity.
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

// The holder of a drive as the documents show it.
void fillOwner(DriveFigures& drive, const DriveHolder& holder, bool showUsers) {
  // Without a holder, or on a free drive, the defaults stay: connection 0 and empty texts. Hiding
  // users withholds only the name; connection and medium are still given.
  if (holder.connection == 0 || drive.state == kDriveFree) return;
  drive.connection = holder.connection;
  drive.medium = holder.medium;
  if (showUsers) drive.owner = holder.user;
}

}  // namespace

const char* StatusFigures::stateName(int state) {
  switch (state) {
    case kDriveFree:
      return "free";
    case kDriveReserved:
      return "reserved";
    case kDriveBlanking:
      return "blanking";
    case kDriveCreatingImage:
      return "creatingImage";
    case kDriveWriting:
      return "writing";
    case kDriveFixating:
      return "fixating";
    case kDriveVerifying:
      return "verifying";
    case kDriveReading:
      return "reading";
    case kDriveOutOfService:
      return "outOfService";
    default:
      return "unknown";
  }
}

// The fragment is "<h2>Server Configuration Error</h2>\n<h3>" message
// "</h3>\n" advice ..., or "<h1>Problem: store == NULL</h1>\n..." when the
// engine could not make its store.
std::string StatusFigures::errorMessage(const std::string& fragment) {
  const std::string open = "<h3>", close = "</h3>";
  size_t heading = fragment.find("Server Configuration Error</h2>");
  size_t start = fragment.find(open);
  // Both marks must be present, as must the closing tag after them; otherwise the first line of
  // the fragment serves as the message.
  if (heading != std::string::npos && start != std::string::npos) {
    size_t end = fragment.find(close, start);
    if (end != std::string::npos)
      return unescapeHTML(fragment.substr(start + open.size(), end - start - open.size()));
  }
  std::string first = fragment.substr(0, fragment.find('\n'));
  // Tags go first: once unescaped, a "<" belonging to the message would be taken for the start of
  // a tag.
  return unescapeHTML(stripTags(first));
}

StatusFigures StatusFigures::collect(const Config& config, const StatusSources& sources, WriteRates& rates,
                                     const JobStatistics& statistics) {
  StatusFigures f;
  f.now = ::time(nullptr);
  f.showUsers = config.showUsers;

  const double now = steadySeconds();
  // Without a writer table this is 0, which also keeps the later loop over the same count from
  // touching the null pointer. The bound keeps every index inside the table.
  const size_t writers =
      sources.writerTable ? std::min<size_t>(config.writers.size(), DriveStatusTable::kEntries) : 0;
  std::vector<QueueEstimate::Writer> loads;
  for (size_t i = 0; i < writers; ++i) {
    const int index = static_cast<int>(i);
    const DriveReading entry = sources.writerTable->read(index);
    DriveFigures w;
    w.number = index + 1;
    w.type = withoutTrailingBlanks(config.writers[i].type);
    w.state = entry.state;
    w.percent = entry.percent;
    w.fifo = entry.fifo;
    fillOwner(w, entry.holder, f.showUsers);
    // Only a reservation has a deadline to show. One that has already passed gives 0 seconds left,
    // not a negative number.
    if (w.state == kDriveReserved) {
      w.deadline = entry.deadline;
      w.secondsLeft = w.deadline > f.now ? static_cast<long>(w.deadline - f.now) : 0;
    }
    if (sources.writerHealth) w.health = sources.writerHealth(index);
    // The reading goes in before the rate is asked for. Tables and rates count drives from 0, the
    // documents from 1.
    rates.observe(index, entry.holder.connection, w.state, w.percent, now);
    w.rate = rates.rate(index);
    // Kept in step with f.writers, so that loads[i] and f.writers[i] are the same drive in the
    // estimates below.
    loads.push_back({w.state, w.percent, w.rate});
    f.writers.push_back(std::move(w));
  }
  if (config.copySupport && sources.readerTable) {
    const size_t readers = std::min<size_t>(config.readers.size(), DriveStatusTable::kEntries);
    for (size_t i = 0; i < readers; ++i) {
      const DriveReading entry = sources.readerTable->read(static_cast<int>(i));
      DriveFigures r;
      r.number = static_cast<int>(i) + 1;
      r.type = withoutTrailingBlanks(config.readers[i].type);
      r.state = entry.state;
      fillOwner(r, entry.holder, f.showUsers);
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
  f.spoolSizingNotice = config.spoolSizingNotice;
  // The first `slots` of the store's list hold a session; the others wait.
  if (sources.sessionQueue && f.store) {
    const std::vector<int> holders = sources.sessionQueue();
    // With 5 slots and 7 connections in the list, indexes 5 and 6 wait and get ranks 1 and 2. The
    // wait of -1 stands for no estimate.
    for (size_t i = static_cast<size_t>(std::max(0, f.slots)); i < holders.size(); ++i) {
      WaitingFigures w;
      w.rank = static_cast<int>(i) - f.slots + 1;
      w.connection = holders[i];
      w.waitSeconds = -1;
      f.sessionQueue.push_back(w);
    }
  }

  f.statistics = statistics.totals();
  f.recent = statistics.recent();
  f.jobsPerDay = statistics.perDay();
  if (!f.showUsers)
    for (JobRow& row : f.recent) row.user.clear();

  // The first connections of the queue, one per writer in service, hold a
  // writer or are about to take one; the others wait, and are told their
  // rank as index - writers in service + 1.
  std::vector<int> queue;
  if (sources.writerQueue) queue = sources.writerQueue();
  f.typicalRate = rates.typicalRate();
  f.jobSeconds = QueueEstimate::jobSeconds(f.typicalRate);
  // A second loop, because jobSeconds comes from the typical rate, which is asked for only after
  // every writer has been observed.
  for (size_t i = 0; i < f.writers.size(); ++i)
    f.writers[i].freeInSeconds = QueueEstimate::remainingSeconds(loads[i], f.jobSeconds);
  // Only the writers in service take the queue's next jobs.
  std::vector<QueueEstimate::Writer> serving;
  for (size_t i = 0; i < writers; ++i)
    if (!sources.writerTable->outOfService(static_cast<int>(i))) serving.push_back(loads[i]);
  const size_t servers = serving.size();
  // With 2 writers in service and 5 connections queued, indexes 2 to 4 wait, with ranks 1 to 3 and
  // waits[0] to waits[2].
  if (servers > 0 && queue.size() > servers) {
    std::vector<double> waits =
        QueueEstimate::waits(serving, static_cast<int>(queue.size() - servers), f.jobSeconds);
    for (size_t i = servers; i < queue.size(); ++i) {
      WaitingFigures w;
      w.rank = static_cast<int>(i - servers) + 1;
      w.connection = queue[i];
      w.waitSeconds = waits[i - servers];
      // Rounded as the JSON document rounds the wait, so there the start less the document's time
      // equals the wait shown.
      w.estimatedStart = f.now + static_cast<time_t>(std::lround(w.waitSeconds));
      f.queue.push_back(w);
    }
  }
  return f;
}

}  // namespace kelvane
