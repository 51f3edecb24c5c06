/*
 * Turns the state of the server into text: the sections of the status page, the About page, a JSON
 * document and a metrics document. The figures are collected once per answer into a StatusFigures,
 * and the section methods format that one copy, so that they agree with each other. Before that,
 * configurationError() re-checks a faulty configuration and starts the engine when the check
 * passes; an empty string from it means that nothing is wrong. Finished jobs arrive through
 * jobListener() and join the history read at the start in the same statistics. The texts still
 * hold their i18n markers, which nothing here resolves.
 */
#include "web/Status.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>

#include "base/FileText.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/SharedMutex.h"
#include "base/Version.h"
#include "config/Config.h"
#include "engine/DriveStatus.h"
#include "web/HTTPRequest.h"
#include "web/Metrics.h"
#include "web/PageRegistry.h"
#include "web/StatusJson.h"
#include "web/StatusServer.h"

namespace kelvane {
namespace {

const std::string kCellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const std::string kCellEnd = "</td>";
// The colour of kCellStart as a quoted attribute value, for cells that need an align or colspan of
// their own.
const std::string kCellColour = "\"<i18n>colorTableCellBackground</i18n>\"";

// The content goes in as markup, so names and other text from outside must pass through escaped()
// first.
std::string cell(const std::string& content) { return kCellStart + content + kCellEnd; }
std::string cell(int64_t n) { return cell(std::to_string(n)); }

// Names and results come from clients, tools and files; on a page anybody
// can open they must stay text. They only ever stand between tags.
std::string escaped(const std::string& text) {
  // Quotes are left alone, so the result does not suit an attribute value. The input must not be
  // escaped already, or its ampersands would be escaped a second time.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A state without a text of its own gives an empty string, which leaves the cell blank.
const char* writerStateText(int state) {
  switch (state) {
    case 0:
      return "<i18n>free</i18n>";
    case 1:
      return "<i18n>reserved</i18n>";
    case 2:
      return "<i18n>blanking CD-RW</i18n> (cdrecord)";
    case 3:
      return "<i18n>creating image</i18n> (mkisofs)";
    case 4:
      return "<i18n>writing</i18n> (cdrecord)";
    case 5:
      return "<i18n>fixating</i18n> (cdrecord)";
    case 6:
      return "<i18n>verifying</i18n>";
    case 8:
      return "<i18n>out of service</i18n>";
    default:
      return "";
  }
}

const char* readerStateText(int state) {
  switch (state) {
    case 0:
      return "<i18n>free</i18n>";
    case 1:
      return "<i18n>reserved</i18n>";
    case 7:
      return "<i18n>reading</i18n>";
    default:
      return "";
  }
}

std::string clockText(time_t t) {
  struct tm tm {};
  // localtime_r() fills the caller's own struct, so pages built on several threads at once share
  // no buffer.
  localtime_r(&t, &tm);
  return strprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string waitText(double seconds) {
  // A wait that is already over counts as 0. Rounding comes before splitting, so 59.6 seconds
  // become 60 and show as 1:00, and 3725 show as 1:02:05.
  long s = std::lround(std::max(0.0, seconds));
  if (s >= 3600) return strprintf("%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  return strprintf("%ld:%02ld", s / 60, s % 60);
}

// The opening of the grid boxes of the About page: a grid-coloured table
// whose 1-pixel cell spacing draws the lines around the inner cells.
std::string boxStart() {
  // Leaves two tables and the header row open. The caller adds the header cells and ends that row,
  // and after its own rows closes the inner table, the outer cell and row, and the outer table.
  return "<table bgcolor=\"<i18n>colorTableGrid</i18n>\" border=\"0\""
         " cellpadding=\"0\" cellspacing=\"0\">"
         "<tr><td>\n"
         "<table border=\"0\" cellpadding=\"5\" cellspacing=\"1\">\n"
         "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n";
}

std::string link(const std::string& address, const std::string& text) {
  return "<a href=\"" + address + "\">" + text + "</a>";
}

}  // namespace

Status::Status(Config& config) : config_(config) { Log::get().verbose("Status::Status()"); }

void Status::startStatus(PageRegistry& pages, bool httpsOnly) {
  // The history goes in before the pages are registered, so that their first answer already counts
  // the sessions of earlier runs. If the file gives no text, the statistics start without it.
  if (std::optional<std::string> text = readFileText(config_.logDir + "/sessions")) readHistory(*text);
  samples_ = std::make_unique<FigureSamples>(config_.logDir + "/figures");
  registerPages(pages);
  // Port number 0 leaves out the separate status server; the pages registered above are there
  // either way.
  if (config_.statusPortNo != 0)
    (new StatusServer(config_, StatusServer::kRequestWait, httpsOnly ? "https" : "http"))->start();
}

std::function<void(const JobRecord&, const RecentJob&)> Status::jobListener() {
  // The listener keeps the plain this pointer, so the Status must outlive whoever holds it. A job
  // that has no start of writing passes -1, which addSession() takes as no time to show.
  return [this](const JobRecord& job, const RecentJob& recent) {
    addSession(recent.date, recent.time, recent.user, recent.kBytes, recent.status, job.kind,
               job.writeStart > 0 ? ::time(nullptr) - job.writeStart : -1);
  };
}

void Status::readHistory(const std::string& text) { statistics_.readHistory(text); }

void Status::addSession(const std::string& date, const std::string& time, const std::string& user,
                        int64_t sizeInKBytes, const std::string& result, const std::string& kind,
                        time_t writingSeconds) {
  JobRow row;
  row.date = date;
  row.time = time;
  row.user = user;
  row.kind = kind;
  row.kBytes = sizeInKBytes;
  row.result = result;
  // Hours are not wrapped at a day: 3725 seconds give 01:02:05 and 90000 give 25:00:00. For a
  // negative time the field stays as JobRow made it.
  if (writingSeconds >= 0)
    row.writing = strprintf("%02lld:%02lld:%02lld", static_cast<long long>(writingSeconds / 3600),
                            static_cast<long long>(writingSeconds / 60 % 60),
                            static_cast<long long>(writingSeconds % 60));
  statistics_.add(std::move(row));
}

void Status::registerPages(PageRegistry& pages) {
  using Request = const HTTPRequest&;
  pages.registerConfigurationError([this](Request) { return configurationError(); });
  // Called only when the page found no configuration error, while it holds
  // its share of the reload lock: every section from one look.
  pages.registerStatusSections([this](Request) { return sections(stateFigures()); });
  pages.registerAboutPage([this](Request) { return aboutPage(); });
  // The result of answer() is used without a check, so each address in this list must be one it
  // knows; for another one an empty optional would be dereferenced.
  for (const char* uri : {kJsonURI, kMetricsURI})
    pages.registerDocument(uri, [this](Request request) { return *answer(request.uri()); });
}

StatusFigures Status::figures() {
  StatusFigures f;
  f.now = ::time(nullptr);
  // Must come before the lock below, because it may itself reload the configuration. On an error
  // the figures carry just the time and the text, and the state is not collected.
  std::string error = configurationError();
  if (!error.empty()) {
    f.configurationError = std::move(error);
    return f;
  }
  // The state includes the configuration's drives and limits, which a
  // re-check on another connection may be rewriting.
  ReaderLock reading(config_.reloadMutex());
  return stateFigures();
}

StatusFigures Status::stateFigures() {
  // The caller must hold the reload lock for reading: figures() takes it, and the status page
  // already holds it when it asks for its sections.
  StatusFigures f = StatusFigures::collect(config_, sources_, rates_, statistics_);
  // Every document that collects the figures offers a sample: a page that
  // refreshes or a monitor that scrapes keeps the series going.
  if (samples_) {
    // Offered before the series is read, so that a sample taken from this look can already be in
    // the answer. There is no series until startStatus() has run.
    samples_->offer(f);
    f.samples = samples_->samples();
  }
  return f;
}

std::optional<HTTPResponse> Status::answer(const std::string& uri) {
  // Without a question mark find() gives npos and substr() the whole string, so an address
  // compares alike with and without a query.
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

PageRegistry::SectionTexts Status::sections(const StatusFigures& f) {
  return {
      {"<!-- CDROMs -->", readersSection(f)},
      {"<!-- connects -->", connectionsSection(f)},
      {"<!-- sessions -->", recentSessionsSection(f)},
      {"<!-- store -->", storeSection(f)},
      {"<!-- statistics -->", statisticsSection(f)},
      {"<!-- writers -->", writersSection(f)},
      {"<!-- writerHealth -->", writerHealthSection(f)},
      {kQueueMarker, queueSection(f)},
  };
}

std::string Status::recentSessionsSection(const StatusFigures& f) {
  std::string text = "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n";
  text +=
      "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>"
      "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>\n";
  text += "</tr>\n";
  for (const JobRow& row : f.recent) {  // newest first
    // Whole megabytes, rounded down: 5000 KB show as 4 MB, while exactly 1024 KB still show as KB.
    const std::string size =
        row.kBytes > 1024 ? std::to_string(row.kBytes / 1024) + " MB" : std::to_string(row.kBytes) + " KB";
    const std::string who = f.showUsers ? escaped(row.user) : "<i18n>anonymous</i18n>";
    const std::string result = row.resultLineEnd ? row.result + "\n" : row.result;
    text += "<tr>" + cell(row.number) + cell(escaped(row.date)) + cell(escaped(row.time)) +
            "<td align=\"center\" bgcolor=" + kCellColour + ">" + who + kCellEnd +
            "<td align=\"right\" bgcolor=" + kCellColour + ">" + size + kCellEnd + cell(escaped(result)) +
            "</tr>\n";
  }
  return text;
}

std::string Status::statisticsSection(const StatusFigures& f) {
  // The megabytes are added before the division: 600 from before the start and 600 since give 1 GB
  // in total, where two separate divisions would give 0.
  const JobStatistics::Totals& s = f.statistics;
  return "<tr>" + cell("<i18n>Sessions</i18n>") + cell(s.sessionsSinceStart) +
         cell(s.sessionsBeforeStart + s.sessionsSinceStart) + "</tr>\n" + "<tr>" +
         cell("<i18n>GB written</i18n>") + cell(s.mbSinceStart / 1024) +
         cell((s.mbBeforeStart + s.mbSinceStart) / 1024) + "</tr>\n";
}

std::string Status::writersSection(const StatusFigures& f) {
  std::string text;
  for (const DriveFigures& w : f.writers) {
    // The medium of the job in the drive follows its type text.
    std::string type = escaped(w.type);
    if (!w.medium.empty()) type += " (" + escaped(w.medium) + ")";
    text += "<tr>" + cell(w.number) + cell(type) + kCellStart;
    // The state cell is open at this point. Each case must close it and open the last cell, which
    // the line after the switch closes; a new case that leaves out either breaks the table.
    switch (w.state) {
      case kDriveFree:
        text += writerStateText(w.state) + kCellEnd + kCellStart + "&nbsp;";
        break;
      case kDriveReserved: {
        text += writerStateText(w.state);
        // The figures carry the holder's name only when users are shown.
        if (!w.owner.empty()) text += " <i18n>by</i18n> " + escaped(w.owner);
        const long left = w.secondsLeft;
        text += kCellEnd + kCellStart +
                strprintf("%02ld:%02ld:%02ld", (left / 3600) % 24, (left / 60) % 60, left % 60);
        break;
      }
      default:
        text += writerStateText(w.state) + kCellEnd + kCellStart + "&nbsp;" + std::to_string(w.percent) + "%";
    }
    text += kCellEnd + "</tr>";
  }
  return text;
}

std::string Status::writerHealthSection(const StatusFigures& f) {
  std::string text;
  for (const DriveFigures& w : f.writers) {
    const WriterHealthReading& h = w.health;
    text +=
        "<tr>" + cell(w.number) +
        cell(std::to_string(h.sinceStart.writes) + " / " + std::to_string(h.total.writes)) +
        cell(std::to_string(h.sinceStart.writeErrors) + " / " + std::to_string(h.total.writeErrors)) +
        cell(std::to_string(h.sinceStart.verifyFailures) + " / " + std::to_string(h.total.verifyFailures)) +
        cell(h.failuresInRow) +
        cell(h.outOfService ? "<i18n>out of service</i18n>" : "<i18n>in service</i18n>") + "</tr>\n";
  }
  return text;
}

std::string Status::readersSection(const StatusFigures& f) {
  // The figures have readers only with copySupport on.
  std::string text;
  for (const DriveFigures& r : f.readers)
    text += "<tr>" + cell(r.number) + cell(escaped(r.type)) + cell(readerStateText(r.state)) + "</tr>\n";
  return text;
}

std::string Status::connectionsSection(const StatusFigures& f) {
  return "<tr>\n" + cell("<i18n>Connections</i18n>") + cell(f.openConnections) + cell(f.maxOpenConnections) +
         "</tr><tr>\n" + cell("<i18n>Projects</i18n>") + cell(f.store ? f.store->openSessions : 0) +
         cell(f.slots) + "</tr>\n";
}

std::string Status::storeSection(const StatusFigures& f) {
  // Without a store a default StoreView stands in, so that the section keeps its rows. Sizes come
  // in KB and are divided down to whole MB.
  const StoreView store = f.store.value_or(StoreView{});
  return "<tr>" + cell(std::to_string(store.sessionsTotal) + " <i18n>projects</i18n>") +
         cell(std::to_string(f.maxMBytesPerSession) + " <i18n>MB</i18n> <i18n>per project</i18n>") +
         "</tr><tr>" + cell(std::to_string(store.sizeInKBytes / 1024) + " <i18n>MB</i18n>") +
         cell(std::to_string(store.maxSizeInKBytes / 1024) + " <i18n>MB</i18n>") + "</tr>\n" +
         (f.spoolSizingNotice.empty()
              ? ""
              : "<tr><td colspan=\"2\" class=\"notice\" bgcolor=" + std::string(kCellColour) +
                    "><b><i18n>Too little spool for the writers</i18n>:</b> " + escaped(f.spoolSizingNotice) +
                    "</td></tr>\n");
}

std::string Status::queueSection(const StatusFigures& f) {
  // The single cell spans four columns because the rows of both queues below have four cells. The
  // note appears only when both are empty.
  if (f.queue.empty() && f.sessionQueue.empty())
    return "<tr><td colspan=\"4\" bgcolor=\"<i18n>colorTableCellBackground</i18n>\">"
           "<i18n>nobody is waiting</i18n></td></tr>\n";
  std::string text;
  for (const WaitingFigures& w : f.queue)
    text += "<tr>" + cell(w.rank) + cell(w.connection) + cell(clockText(w.estimatedStart)) +
            cell(waitText(w.waitSeconds)) + "</tr>\n";
  // Those still waiting for a place to upload to, after the writers' queue.
  for (const WaitingFigures& w : f.sessionQueue)
    text += "<tr>" + cell(w.rank) + cell(w.connection) + cell("-") +
            cell(std::string("<i18n>waiting for a session place</i18n>")) + "</tr>\n";
  return text;
}

std::string Status::errorFragment(const std::string& message, const std::string& advice) {
  // The command to type is written in brackets in the advice; show it in a
  // grey box.
  std::string box = advice;
  size_t open = box.find('[');
  if (open != std::string::npos) {
    const std::string start = "\n<table bgcolor=#E0E0E0 cellpadding=10 width=100%><tr><td>\n";
    box.replace(open, 1, start);
    // The search starts behind the opening just inserted, since the replacement has moved the rest
    // of the text along. Only the first pair of brackets becomes a box.
    size_t close = box.find(']', open + start.size());
    if (close != std::string::npos) box.replace(close, 1, "\n</td></tr></table>\n");
  }
  return "<h2>Server Configuration Error</h2>\n<h3>" + escaped(message) + "</h3>\n" + box +
         "\n<h3>Reload this page to try again!</h3>\n";
}

std::string Status::configurationError() {
  // Lets one request at a time do the re-check. Once a check has passed, the next request finds no
  // error and does not start the engine again.
  MutexLock lock(recheckMutex_);
  if (config_.firstError()) {
    config_.reload();
    // Asked for anew after the reload, since the old error may be cured or have given way to
    // another. The page thus shows the result of this very check.
    if (const auto& error = config_.firstError()) return errorFragment(error->message(), error->advice());
    Log::get().log(1, "configuration check passed, starting the engine");
    if (sources_.startEngine) sources_.startEngine();
  }
  // Looked at after a possible start of the engine, so that a request whose re-check passed goes
  // on with the outcome of that start. A source that is not set counts like a missing store.
  if (!sources_.store || !sources_.store())
    return "<h1>Problem: store == NULL</h1>\n<h2>Make sure you have glibc2/libc6 installed!</h2>\n";
  return "";
}

std::string Status::aboutPage() const { return aboutPage(config_); }

std::string Status::aboutPage(const Config& config) {
  const std::string product = kProductName;
  std::string text = "<!DOCTYPE HTML PUBLIC";
  text += " \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n";
  text += "        \"http://www.w3.org/TR/html4/loose.dtd\">\n";
  text += "<html>\n<head>\n<title>" + product + " - <i18n>About</i18n></title>\n</head>\n\n<body>\n";

  text += "<table width=\"100%\">\n<tr><td height=\"200\" valign=\"center\">\n";
  text += "<h1 align=\"center\">" + product + " " + kVersion + "</h1>\n";
  text += "<h2 align=\"center\"><i18n>" + std::string(kNotice) + "</i18n> " + link(kAuthorHome, kAuthor) +
          "</h2>\n";
  text += "</td></tr>\n";

  text += "<tr><td align=\"center\">\n\n<table><tr><td valign=\"top\">\n\n";
  text += boxStart();
  text += "<th align=\"left\"><i18n>Translation</i18n></th></tr>\n";
  text += "<tr>\n" + cell("<i18n>Translator(s)</i18n>") + "\n</tr>\n";
  text += "</table>\n</td></tr></table>\n\n";

  text += "</td><td valign=\"top\">\n\n";
  text += boxStart();
  text += "<th align=\"left\"><i18n>The local</i18n> " + product + " <i18n>uses</i18n>\n";
  text += "</th></tr>\n";
  // The version is a reference to the string in config and not a copy, which holds because the
  // table is used up within this call.
  struct Tool {
    const char* name;
    const std::string& version;
    const char* home;
  };
  const Tool decoders[] = {
      {"mpg123", config.mpg123Version, "https://www.mpg123.de/"},
      {"ogg123", config.ogg123Version, "https://xiph.org/vorbis/"},
      {"sox", config.soxVersion, "https://sourceforge.net/projects/sox/"},
  };
  for (const auto& tool : decoders) {
    // A decoder without a version is left out, whereas the two programs after this loop get their
    // rows in any case.
    if (tool.version.empty()) continue;
    text += "<tr>" + cell(link(tool.home, tool.name) + " " + escaped(tool.version)) + "</tr>\n";
  }
  // Debian's wodim and genisoimage come from another project than the
  // programs whose names they answer to.
  auto toolHome = [](const std::string& version) {
    // rfind() with position 0 tests for a prefix, so "genisoimage 1.1" leads to the Debian
    // package, but a text that has the word further on does not.
    return version.rfind("Wodim ", 0) == 0 || version.rfind("genisoimage ", 0) == 0
               ? "https://packages.debian.org/source/stable/cdrkit"
               : "https://sourceforge.net/projects/cdrtools/";
  };
  text += "<tr>" + cell(link(toolHome(config.mkisofsVersion), escaped(config.mkisofsVersion))) + "</tr>\n";
  // Our simulated drives answer as a "Dummy" cdrecord: they are ours.
  const char* cdrecordHome = config.cdrecordVersion.find("Dummy") != std::string::npos
                                 ? kProjectHome
                                 : toolHome(config.cdrecordVersion);
  text += "<tr>" + cell(link(cdrecordHome, escaped(config.cdrecordVersion))) + "</tr>\n";

  // Closes what boxStart() opened for this box; the next line closes the two layout tables around
  // both boxes.
  text += "</table>\n</td></tr></table>\n\n";
  text += "</td></tr></table>\n</td></tr>\n</table>\n</body>\n</html>\n";
  return text;
}

}  // namespace kelvane
