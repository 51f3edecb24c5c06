/*
 * Turns one set of status figures into the text of a metrics scrape. exposition() makes a local
 * Exposition and writes family after family into its single string: family() puts down the two
 * header lines, then sample() adds the lines below them, passing label values through labelValue()
 * and values through number(). The order of calls is therefore the order of the output, and a
 * family's samples have to be written before the next header. A configuration error ends the text
 * early, after the families that report it. Nothing is kept between calls.
 */
#include "web/Metrics.h"

#include <cmath>
#include <utility>
#include <vector>

#include "base/Format.h"
#include "base/Version.h"
#include "web/JsonWriter.h"

namespace kelvane {
namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Collects the text of one scrape by appending only. It does not check that a sample's name is
// that of the family last started; callers keep the two alike.
class Exposition {
 public:
  /// Starts a family; its samples must follow before the next one.
  void family(const char* name, const char* type, const char* help) {
    // Help goes out unescaped, so it must hold no line feed or backslash: a line feed would end
    // the comment line and leave the rest as a broken sample.
    text_ += std::string("# HELP ") + name + " " + help + "\n";
    text_ += std::string("# TYPE ") + name + " " + type + "\n";
  }
  void sample(const char* name, const Labels& labels, double value) {
    text_ += name;
    // Without labels the braces are left out, giving "kelvane_connections_open 4"; with two they
    // read {rank="2",connection="6"}. Label names are written as given, only the values are
    // escaped.
    if (!labels.empty()) {
      text_ += '{';
      for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) text_ += ',';
        text_ += labels[i].first + "=\"" + Metrics::labelValue(labels[i].second) + "\"";
      }
      text_ += '}';
    }
    text_ += ' ' + number(value) + '\n';
  }
  void sample(const char* name, double value) { sample(name, {}, value); }
  // A reference into this object. exposition() returns by value, so the text is copied out before
  // its local Exposition is destroyed.
  const std::string& text() const { return text_; }

 private:
  static std::string number(double value) {
    // Both cases are handled before printf sees the value, since printf would write "nan" and
    // "inf" where the format has its own spellings.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // Whole numbers are printed in full, without exponent or decimals: 1600 MB in bytes gives
    // 1677721600. The bound keeps the cast well inside the range of long long; larger values take
    // the path below.
    if (value == std::floor(value) && std::fabs(value) < 1e15)
      return strprintf("%lld", static_cast<long long>(value));
    // Three decimals at most, then the trailing zeros go: 1.25 becomes "1.250" and then "1.25". A
    // value such as 0.0004 becomes "0.000", which shrinks to "0." and then "0". The loop needs no
    // length check because it stops at the decimal point at the latest.
    std::string text = strprintf("%.3f", value);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
  }

  std::string text_;
};

}  // namespace

// Works byte by byte on text already made valid UTF-8, which is enough because the characters it
// changes are ASCII and never occur inside a multi-byte sequence.
std::string Metrics::labelValue(std::string_view text) {
  std::string out;
  for (char c : JsonWriter::validUTF8(text)) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        // The cast matters where char is signed: bytes from 0x80 up would be negative there, hence
        // below 0x20, and each byte of a non-ASCII character would turn into a blank.
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    }
  }
  return out;
}

std::string Metrics::exposition(const StatusFigures& f) {
  Exposition m;
  m.family("kelvane_info", "gauge", "Always 1; the version in its label.");
  m.sample("kelvane_info", {{"version", kVersion}}, 1);
  m.family("kelvane_configuration_error", "gauge",
           "1 while a configuration error stops the server (the status page shows it), else 0.");
  m.sample("kelvane_configuration_error", f.configurationError ? 1 : 0);
  // The error takes the place of the remaining figures: writers, store and queue are missing from
  // the scrape, not zero.
  if (f.configurationError) {
    m.family("kelvane_configuration_error_info", "gauge", "Always 1; the error in its label.");
    m.sample("kelvane_configuration_error_info",
             {{"message", StatusFigures::errorMessage(*f.configurationError)}}, 1);
    return m.text();
  }

  // Writes one whole family, a sample per writer, with the number as its only label. value takes
  // the DriveFigures and returns a double. With no writers the header lines still appear, without
  // samples.
  auto perWriter = [&](const char* name, const char* help, auto value) {
    m.family(name, "gauge", help);
    for (const DriveFigures& w : f.writers) m.sample(name, {{"writer", std::to_string(w.number)}}, value(w));
  };
  m.family("kelvane_writer_state", "gauge",
           "Writer state: 0 free, 1 reserved (waiting for a disc), 2 blanking, 3 creating "
           "image, 4 writing, 5 fixating, 6 verifying, 8 out of service.");
  for (const DriveFigures& w : f.writers)
    m.sample("kelvane_writer_state", {{"writer", std::to_string(w.number)}, {"type", w.type}}, w.state);
  perWriter("kelvane_writer_percent", "Progress of the writer's current step in percent.",
            [](const DriveFigures& w) { return double(w.percent); });
  perWriter("kelvane_writer_fifo_percent", "Fill of the writing tool's buffer in percent.",
            [](const DriveFigures& w) { return double(w.fifo); });
  perWriter("kelvane_writer_reservation_seconds_left",
            "Seconds left until a reserved writer's reservation ends; 0 when not reserved.",
            [](const DriveFigures& w) { return double(w.secondsLeft); });
  perWriter("kelvane_writer_rate_percent_per_second",
            "Measured progress of the writer's step, or its recent writing rate; 0 when not known.",
            [](const DriveFigures& w) { return w.rate; });
  // Estimates are rounded to whole seconds, 45.5 to 46, while the rate above keeps up to three
  // decimals.
  perWriter("kelvane_writer_free_in_seconds", "Estimated seconds until the writer is free.",
            [](const DriveFigures& w) { return std::round(w.freeInSeconds); });
  perWriter("kelvane_writer_out_of_service", "1 while the writer is out of service, else 0.",
            [](const DriveFigures& w) { return w.health.outOfService ? 1.0 : 0.0; });
  perWriter("kelvane_writer_failures_in_row",
            "Failed writes and verifications since the writer's last good disc.",
            [](const DriveFigures& w) { return double(w.health.failuresInRow); });
  // count is a pointer to member, so one table row reads the same count from both sinceStart and
  // total below.
  struct Counter {
    const char* name;
    const char* help;
    long WriterCounts::*count;
  };
  for (const Counter& c :
       {Counter{"kelvane_writer_writes", "Discs the writer has written, good or bad", &WriterCounts::writes},
        Counter{"kelvane_writer_write_errors", "Writes that failed on the writer",
                &WriterCounts::writeErrors},
        Counter{"kelvane_writer_verify_failures", "Discs of the writer that failed their verification",
                &WriterCounts::verifyFailures}}) {
    // Since the start a counter; over every run (kept in the log directory)
    // a figure that a new counters file starts again.
    const std::string total = std::string(c.name) + "_total";
    // The help texts in the table have no full stop because the sentence is finished here and for
    // the second family. The joined strings are locals, which suffices as family() copies them at
    // once.
    const std::string totalHelp = std::string(c.help) + " since the start.";
    m.family(total.c_str(), "counter", totalHelp.c_str());
    for (const DriveFigures& w : f.writers)
      m.sample(total.c_str(), {{"writer", std::to_string(w.number)}}, double(w.health.sinceStart.*c.count));
    const std::string ever = std::string(c.name) + "_all_runs";
    const std::string everHelp = std::string(c.help) + " over every run.";
    m.family(ever.c_str(), "gauge", everHelp.c_str());
    for (const DriveFigures& w : f.writers)
      m.sample(ever.c_str(), {{"writer", std::to_string(w.number)}}, double(w.health.total.*c.count));
  }
  m.family("kelvane_writer_owner_info", "gauge",
           "Always 1 for a writer held by a connection; the user only when users are shown.");
  for (const DriveFigures& w : f.writers) {
    // Connection 0 means that no connection holds the writer, so it gets no sample at all.
    if (w.connection == 0) continue;
    Labels labels = {{"writer", std::to_string(w.number)}, {"connection", std::to_string(w.connection)}};
    // An empty owner is left out instead of being written as owner="", so the sample then shows
    // the connection alone.
    if (!w.owner.empty()) labels.emplace_back("owner", w.owner);
    m.sample("kelvane_writer_owner_info", labels, 1);
  }

  m.family("kelvane_reader_state", "gauge",
           "Reader state: 0 free, 1 reserved, 7 reading (only with copySupport on).");
  for (const DriveFigures& r : f.readers)
    m.sample("kelvane_reader_state", {{"reader", std::to_string(r.number)}, {"type", r.type}}, r.state);

  m.family("kelvane_connections_open", "gauge", "Open protocol connections.");
  m.sample("kelvane_connections_open", f.openConnections);
  m.family("kelvane_connections_max", "gauge", "maxOpenConnections.");
  m.sample("kelvane_connections_max", f.maxOpenConnections);
  m.family("kelvane_sessions_open", "gauge", "Open sessions (projects).");
  m.sample("kelvane_sessions_open", f.store ? f.store->openSessions : 0);
  m.family("kelvane_session_slots", "gauge", "Sessions that may be open at once.");
  m.sample("kelvane_session_slots", f.slots);

  m.family("kelvane_store_ready", "gauge", "1 when the spool store exists, else 0.");
  m.sample("kelvane_store_ready", f.store ? 1 : 0);
  // Without a store these families are absent, so a missing store cannot be mistaken for an empty
  // one; kelvane_store_ready above tells the two apart.
  if (f.store) {
    m.family("kelvane_store_projects", "gauge", "Sessions kept in the spool directory.");
    m.sample("kelvane_store_projects", f.store->sessionsTotal);
    m.family("kelvane_store_used_bytes", "gauge", "Space the sessions use in the spool directory.");
    // Converted to double before multiplying, so a large store cannot overflow an integer: 2048 KB
    // gives 2097152 bytes.
    m.sample("kelvane_store_used_bytes", double(f.store->sizeInKBytes) * 1024);
    m.family("kelvane_store_limit_bytes", "gauge", "Space the sessions may use in all.");
    m.sample("kelvane_store_limit_bytes", double(f.store->maxSizeInKBytes) * 1024);
    m.family("kelvane_store_project_limit_bytes", "gauge", "Space one session may use.");
    m.sample("kelvane_store_project_limit_bytes", double(f.maxMBytesPerSession) * 1024 * 1024);
  }

  const JobStatistics::Totals& s = f.statistics;
  m.family("kelvane_sessions_written_total", "counter", "Sessions written since the start.");
  m.sample("kelvane_sessions_written_total", s.sessionsSinceStart);
  m.family("kelvane_sessions_written_all_time", "gauge",
           "Sessions written, the history before the start included.");
  // Adds what was read from the history to what was counted since: 25 before and 1 after give 26,
  // while the counter above shows 1.
  m.sample("kelvane_sessions_written_all_time", s.sessionsBeforeStart + s.sessionsSinceStart);
  m.family("kelvane_written_mbytes_total", "counter", "MB written since the start.");
  m.sample("kelvane_written_mbytes_total", double(s.mbSinceStart));
  m.family("kelvane_written_mbytes_all_time", "gauge", "MB written, the history before the start included.");
  m.sample("kelvane_written_mbytes_all_time", double(s.mbBeforeStart + s.mbSinceStart));

  m.family("kelvane_writer_queue_waiting", "gauge", "Connections waiting for a writer.");
  m.sample("kelvane_writer_queue_waiting", double(f.queue.size()));
  m.family("kelvane_writer_queue_wait_seconds", "gauge",
           "Estimated seconds until the waiting connection of this rank gets a writer.");
  // One sample for each waiting connection. As the rank is a label, a connection that moves up
  // appears as a new series.
  for (const WaitingFigures& w : f.queue)
    m.sample("kelvane_writer_queue_wait_seconds",
             {{"rank", std::to_string(w.rank)}, {"connection", std::to_string(w.connection)}},
             std::round(w.waitSeconds));
  m.family("kelvane_job_seconds_estimate", "gauge",
           "The time one whole job is taken to need in the estimates.");
  m.sample("kelvane_job_seconds_estimate", std::round(f.jobSeconds));
  return m.text();
}

}  // namespace kelvane
