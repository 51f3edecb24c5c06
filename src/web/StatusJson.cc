/*
 * Writes one snapshot of the figures as a JSON object, member by member in a fixed order.
 * document() puts out the product, version, time and error first; a standing error then turns the
 * remaining members into nulls and ends the document early. Otherwise each section follows in
 * turn, with drive() shared by writers and readers, and the small helpers turn empty texts and
 * zero numbers into null. The writer is a stream, so each key must be followed by its value before
 * the next key.
 */
#include "web/StatusJson.h"

#include <cmath>

#include "base/Version.h"
#include "engine/DriveStatus.h"
#include "web/JsonWriter.h"

namespace kelvane {
namespace {

// A text that may be hidden or absent: null when empty.
void textOrNull(JsonWriter& j, const std::string& text) {
  if (text.empty())
    j.null();
  else
    j.value(text);
}

// For numbers where 0 means none, such as a connection or a deadline. A count or a percentage,
// where 0 is a real value, must not go through here.
void numberOrNull(JsonWriter& j, int64_t n) {
  if (n == 0)
    j.null();
  else
    j.value(n);
}

// Writers and readers share the members up to "connection"; the rest is written for writers only,
// so a reader's object lacks those members instead of holding nulls.
void drive(JsonWriter& j, const DriveFigures& d, bool writer) {
  j.beginObject();
  j.key("number").value(d.number);
  j.key("type").value(d.type);
  j.key("state").value(StatusFigures::stateName(d.state));
  j.key("stateCode").value(d.state);
  j.key("owner");
  textOrNull(j, d.owner);
  j.key("connection");
  numberOrNull(j, d.connection);
  if (writer) {
    j.key("medium");
    textOrNull(j, d.medium);
    j.key("percent").value(d.percent);
    j.key("fifo").value(d.fifo);
    j.key("reservationDeadline");
    numberOrNull(j, d.deadline);
    j.key("reservationSecondsLeft");
    // The state decides, not the number: a reserved drive whose deadline has passed shows 0, while
    // a drive that is not reserved shows null.
    if (d.state == kDriveReserved)
      j.value(static_cast<int64_t>(d.secondsLeft));
    else
      j.null();
    j.key("ratePercentPerSecond");
    // A rate of 0 means not known, so it is shown as null and not as a writer standing still.
    if (d.rate > 0)
      j.value(d.rate);
    else
      j.null();
    j.key("freeInSeconds").value(static_cast<int64_t>(std::lround(d.freeInSeconds)));
    j.key("outOfService").value(d.health.outOfService);
    j.key("failuresInRow").value(d.health.failuresInRow);
    // Both sets of counters get the same three members. The pairs hold pointers into the figures,
    // so d has to outlive the loop, as it does here.
    for (const auto& [name, counts] :
         {std::pair{"sinceStart", &d.health.sinceStart}, std::pair{"total", &d.health.total}}) {
      j.key(name).beginObject();
      j.key("writes").value(static_cast<int64_t>(counts->writes));
      j.key("writeErrors").value(static_cast<int64_t>(counts->writeErrors));
      j.key("verifyFailures").value(static_cast<int64_t>(counts->verifyFailures));
      j.endObject();
    }
  }
  j.endObject();
}

}  // namespace

std::string StatusJson::document(const StatusFigures& f) {
  JsonWriter j;
  j.beginObject();
  j.key("product").value(kProductName);
  j.key("version").value(kVersion);
  j.key("time").value(static_cast<int64_t>(f.now));
  j.key("configurationError");
  const bool error = f.configurationError.has_value();
  if (error) {
    j.beginObject();
    // The message is plain text for programs to show; "html" beside it carries the whole fragment
    // with its advice.
    j.key("message").value(StatusFigures::errorMessage(*f.configurationError));
    j.key("html").value(*f.configurationError);
    j.endObject();
  } else {
    j.null();
  }

  // While the error stands the page shows nothing else; neither does this.
  const char* const kSections[] = {"showUsers",  "writers", "readers",     "connections",
                                   "sessions",   "store",   "statistics",  "recentSessions",
                                   "jobsPerDay", "figures", "writerQueue", "sessionQueue"};
  if (error) {
    for (const char* name : kSections) j.key(name).null();
    j.endObject();
    return j.text() + "\n";
  }

  j.key("showUsers").value(f.showUsers);
  j.key("writers").beginArray();
  for (const DriveFigures& w : f.writers) drive(j, w, true);
  j.endArray();
  j.key("readers").beginArray();
  for (const DriveFigures& r : f.readers) drive(j, r, false);
  j.endArray();

  j.key("connections").beginObject();
  j.key("open").value(f.openConnections);
  j.key("max").value(f.maxOpenConnections);
  j.endObject();

  j.key("sessions").beginObject();
  // Without a store no session is open, yet "slots" still has a number, which collect() then takes
  // from the configuration.
  j.key("open").value(f.store ? f.store->openSessions : 0);
  j.key("slots").value(f.slots);
  j.endObject();

  j.key("store");
  if (f.store) {
    j.beginObject();
    j.key("projects").value(f.store->sessionsTotal);
    j.key("usedKBytes").value(f.store->sizeInKBytes);
    j.key("limitKBytes").value(f.store->maxSizeInKBytes);
    j.key("maxMBytesPerProject").value(f.maxMBytesPerSession);
    j.endObject();
  } else {
    j.null();
  }

  j.key("statistics").beginObject();
  j.key("sessionsSinceStart").value(f.statistics.sessionsSinceStart);
  // The history read at the start and the jobs since are counted apart, so the total is their sum:
  // 25 before and 1 since give 26.
  j.key("sessionsTotal").value(f.statistics.sessionsBeforeStart + f.statistics.sessionsSinceStart);
  j.key("mbytesSinceStart").value(f.statistics.mbSinceStart);
  j.key("mbytesTotal").value(f.statistics.mbBeforeStart + f.statistics.mbSinceStart);
  j.endObject();

  j.key("recentSessions").beginArray();
  for (const JobRow& row : f.recent) {
    j.beginObject();
    j.key("number").value(row.number);
    j.key("date").value(row.date);
    j.key("time").value(row.time);
    j.key("user");
    // Null when the users are hidden, since collect() has emptied the name by then.
    textOrNull(j, row.user);
    j.key("kind");
    textOrNull(j, row.kind);
    j.key("kBytes").value(row.kBytes);
    j.key("result").value(row.result);
    j.key("writing");
    textOrNull(j, row.writing);
    j.endObject();
  }
  j.endArray();

  j.key("jobsPerDay").beginArray();
  // One chained statement per day, which works because each call of the writer returns the writer
  // itself.
  for (const JobStatistics::DayCount& day : f.jobsPerDay)
    j.beginObject()
        .key("date")
        .value(day.date)
        .key("ok")
        .value(day.ok)
        .key("failed")
        .value(day.failed)
        .endObject();
  j.endArray();

  j.key("figures").beginArray();
  for (const FigureSamples::Sample& s : f.samples) {
    j.beginObject().key("time").value(static_cast<int64_t>(s.at)).key("busyWriters").value(s.busyWriters);
    j.key("writers").value(s.writers).key("waiting").value(s.waiting);
    j.key("spoolKBytes").value(s.spoolKBytes).key("spoolLimitKBytes").value(s.spoolLimitKBytes).endObject();
  }
  j.endArray();

  j.key("writerQueue").beginObject();
  // Counts only the connections beyond the writers in service, as collect() leaves the first ones
  // out of the queue.
  j.key("waiting").value(static_cast<int64_t>(f.queue.size()));
  j.key("jobSeconds").value(static_cast<int64_t>(std::lround(f.jobSeconds)));
  j.key("typicalRatePercentPerSecond");
  if (f.typicalRate > 0)
    j.value(f.typicalRate);
  else
    j.null();
  j.key("entries").beginArray();
  for (const WaitingFigures& w : f.queue) {
    j.beginObject();
    j.key("rank").value(w.rank);
    j.key("connection").value(w.connection);
    // Rounded to whole seconds, halves away from zero: 645.5 gives 646.
    j.key("estimatedWaitSeconds").value(static_cast<int64_t>(std::lround(w.waitSeconds)));
    j.key("estimatedStart").value(static_cast<int64_t>(w.estimatedStart));
    j.endObject();
  }
  j.endArray();
  j.endObject();

  // Who waits for a place among the sessions: the wait before an upload.
  j.key("sessionQueue").beginObject();
  j.key("waiting").value(static_cast<int64_t>(f.sessionQueue.size()));
  j.key("entries").beginArray();
  // No estimate is written here, because the wait held in these entries is only the -1 that stands
  // for none.
  for (const WaitingFigures& w : f.sessionQueue)
    j.beginObject().key("rank").value(w.rank).key("connection").value(w.connection).endObject();
  j.endArray();
  j.endObject();

  j.endObject();
  return j.text() + "\n";
}

}  // namespace kelvane
