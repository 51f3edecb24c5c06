// The shipped web root served by the page server with the status fragments
// plugged in: what a browser receives, in each language.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <thread>
#include <utility>

#include "base/Exception.h"
#include "client/History.h"
#include "config/Config.h"
#include "engine/DriveStatus.h"
#include "net/Socket.h"
#include "testing/ExpositionParser.h"
#include "testing/JsonParser.h"
#include "testing/TempDir.h"
#include "testing/WebRootCheck.h"
#include "web/HTTPServer.h"
#include "web/Status.h"

namespace kelvane::testing {
namespace {

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// Each test gets a fresh set of real server objects over a temporary directory, changes their
// state directly, and reads the result back through get(), which runs the page server itself. The
// pages therefore pass through the shipped templates, the messages files and the status fragments
// together.
class StatusPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The web root lies in a subdirectory, so the session log in dir_ stays apart from the pages
    // being served.
    root_ = dir_.file("conf");
    mkdir(root_.c_str(), 0700);
    installWebRoot(root_);
    // Nothing here listens on this port. It is a value the tests look for in the refresh address
    // and in the configuration report.
    writeConfig("portNo = 12411\nlogDir = " + dir_.path() + "\n");
  }

  // Builds the whole chain anew from one configuration text, so a test may call it again after
  // SetUp. The drive tables, store_ and queue_ belong to the fixture and keep what a test has put
  // there before the call.
  void writeConfig(const std::string& text) {
    writeFile(root_ + "/config", text);
    config_ = std::make_unique<Config>(root_ + "/config");
    WriterDevice writer;
    writer.type = "SIM Writer 1.0";
    // The drives are set here and not in the configuration text: two writers and one reader,
    // numbered from 1 on the page and from 0 in the tables.
    config_->writers.assign(2, writer);
    ReaderDevice reader;
    reader.type = "SIM Reader 1.0";
    config_->readers.assign(1, reader);
    web_ = std::make_unique<PageServices>(*config_);
    status_ = std::make_unique<Status>(*config_);
    history_ = std::make_unique<History>();
    history_->setLogDir(dir_.path());
    StatusSources sources;
    // The status gets the addresses of the fixture's tables, so a claim or a new state made after
    // this point shows on the next page.
    sources.writerTable = &writers_;
    sources.readerTable = &readers_;
    sources.openConnections = [this] {
      // The exchange empties onCount_ before the old function runs. The hook thus fires once, and
      // a test can tell from an empty onCount_ that the connections were counted.
      if (onCount_) std::exchange(onCount_, nullptr)();
      return 1;
    };
    // Goes through this at every call, so a test can put another function into store_ after SetUp.
    sources.store = [this] { return store_(); };
    sources.writerQueue = [this] { return queue_; };
    status_->setSources(sources);
    status_->startStatus(web_->pages);
    // Links the history to the status: a job given to recordJob() afterwards reaches the figures
    // of the pages.
    history_->addJobListener(status_->jobListener());
  }

  // Writer 1 busy writing for connection 3.
  void startWriting() {
    // claimFree() answers with the index of the drive it took, here 0 for writer 1. A failed
    // ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(writers_.claimFree(1, {3, "al@10.0.0.9", ""}), 0);
    writers_[0].state = kDriveWriting;
    writers_[0].percent = 42;
  }

  // One request through the page server on a socket pair; the body.
  std::string get(const std::string& uri, const std::string& headers = "") {
    // The two ends of the pair stand for browser and server, so no port is needed and several
    // threads can call get() at once, each with its own pair.
    int fds[2];
    // ASSERT macros need a function that returns void, so a failure here ends the program instead.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    UniqueFd client(fds[1]);
    auto socket = std::make_unique<Socket>(UniqueFd(fds[0]));
    socket->setDrainWait(std::chrono::milliseconds(2000));
    // The server end moves into the thread, which owns it from here on. The lambda is mutable
    // because it resets that pointer at its end.
    std::thread server([&, s = std::move(socket)]() mutable {
      try {
        HTTPServer(
            *s, [](Socket&) {}, *web_)
            .run();
      } catch (const Exception& e) {
        // An exception that left the thread's function would terminate the whole test program, so
        // it is turned into an ordinary test failure.
        ADD_FAILURE() << e.message();
      }
      // Closing the server's end gives the client its end of file, which the read loop below waits
      // for.
      s.reset();
    });
    // The Host line names no port. Extra headers must each bring their own line end, since the
    // blank line that closes the request follows them directly.
    std::string request = "GET " + uri + " HTTP/1.0\r\nHost: cdserver\r\n" + headers + "\r\n";
    EXPECT_EQ(write(client.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Closes the sending direction alone: the server sees the end of the request while the answer
    // can still come back.
    shutdown(client.get(), SHUT_WR);
    std::string raw;
    char buf[8192];
    ssize_t n;
    while ((n = read(client.get(), buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
    // Joined after the reading, not before it: a page larger than the socket's buffer would leave
    // the server waiting in its write and this thread waiting for the server.
    server.join();
    // Searching backwards from position 0 matches at the very start or not at all. The failure
    // text shows the first 200 bytes of the answer.
    EXPECT_EQ(raw.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << uri << "\n" << raw.substr(0, 200);
    size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? "" : raw.substr(end + 4);
  }

  // Nothing of the templates may be left for the browser to see.
  static void expectFilledAndWellNested(const std::string& page) {
    // The markers and placeholders of the page parts. One that is still in the answer was not
    // replaced on the way to the browser.
    for (const char* leftover : {"<i18n>", "</i18n>", "@PRODUCT@", "@VERSION@", "@SERVER@", "@PORT@",
                                 "@STATUSNO@", "<time/>", "<dd/>", "@PROJECTHOME@"})
      EXPECT_FALSE(contains(page, leftover)) << leftover;
    EXPECT_EQ(nestingError(page), "");
  }

  // Declared first and so destroyed last: the directory outlives the objects that were given paths
  // inside it.
  TempDir dir_;
  std::string root_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<PageServices> web_;
  std::unique_ptr<Status> status_;
  std::unique_ptr<History> history_;
  DriveStatusTable writers_, readers_;
  // The default store. The sizes are in KB: 300 * 1024 shows on the page as 300 MB.
  std::function<std::optional<StoreView>()> store_ = [] {
    return std::optional<StoreView>(StoreView{2, 1, 2, 300 * 1024, 1600 * 1024});
  };
  std::vector<int> queue_;
  std::function<void()> onCount_;  // once, when the connections are counted
};

TEST_F(StatusPagesTest, StatusPageInEachLanguage) {
  // Writer 1 is busy while writer 2 and the reader stay free, so one page shows the words for both
  // states.
  startWriting();
  struct Case {
    const char* languages;
    std::vector<std::string> expected;
  };
  // The German case sends three tags with weights. The page lists them in the order of preference,
  // without the weights and with de-DE written as de_DE.
  const Case cases[] = {
      {"en",
       {"<h1>Server status</h1>", "writing (cdrecord)", "&nbsp;42%", ">free</td>", "<h2>Recent sessions</h2>",
        "300 MB", "2 projects", "800 MB per project"}},
      {"de-DE,de;q=0.9,en;q=0.5",
       {"<h1>Serverstatus</h1>", "schreibt (cdrecord)", "&nbsp;42%", ">frei</td>",
        "<h2>Letzte Brennvorgänge</h2>", "2 Projekte", "800 MB pro Projekt", "Sprachen: de_DE, de, en"}},
      {"fr", {"<h1>État du serveur</h1>", "gravure (cdrecord)", ">libre</td>", "800 Mo par projet"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.languages);
    std::string page = get("/status.html", std::string("Accept-Language: ") + c.languages + "\r\n");
    for (const auto& needle : c.expected) EXPECT_TRUE(contains(page, needle)) << needle << "\n" << page;
    // The messages files of the languages need not hold the colours, so this also checks that a
    // German or French page still gets them.
    EXPECT_TRUE(contains(page, "bgcolor=\"#ffffff\"")) << "colours from the messages file";
    EXPECT_TRUE(contains(page, "charset=utf-8"));
    expectFilledAndWellNested(page);
  }
}

TEST_F(StatusPagesTest, IntervalLinksRefreshThePage) {
  std::string page = get("/status.html?interval=30");
  // The host comes from the request's Host header and the port from the configuration: cdserver
  // and 12411 make cdserver:12411. The interval appears twice, as the delay and in the address, so
  // the reloaded page goes on refreshing.
  EXPECT_TRUE(contains(page,
                       "<meta http-equiv=\"Refresh\" content=\"30; "
                       "url=http://cdserver:12411/status.html?interval=30\">"))
      << page;
  EXPECT_TRUE(contains(page, "<a href=\"/status.html?interval=30\">30</a>"));
  // Without an interval in the request the page must not reload by itself.
  EXPECT_FALSE(contains(get("/status.html"), "http-equiv=\"Refresh\""));
}

TEST_F(StatusPagesTest, AboutAndConfigurationPages) {
  std::string about = get("/about.html", "Accept-Language: de\r\n");
  EXPECT_TRUE(contains(about, "<title>Kelvane - Über</title>")) << about;
  EXPECT_TRUE(contains(about, "Deutsche Übersetzung: die Entwickler von Kelvane")) << about;
  EXPECT_TRUE(contains(about, "Der lokale Kelvane verwendet"));
  expectFilledAndWellNested(about);

  // No Accept-Language is sent here, and the page comes in English.
  std::string report = get("/config.html");
  EXPECT_TRUE(contains(report, "<h1># Configuration of Kelvane</h1>")) << report;
  EXPECT_TRUE(contains(report, "portNo = 12411<br>"));
  expectFilledAndWellNested(report);
}

TEST_F(StatusPagesTest, ConfigurationErrorTakesThePlaceOfTheSections) {
  // The writer is made busy first and the tables outlive writeConfig(), so the missing writer text
  // below is due to the error and not to an idle drive.
  startWriting();
  writeConfig("portNo = 12411\nnoSuchKey = 1\n");
  // A bad key does not make the constructor throw. The Config object stays usable and keeps the
  // error, whose message the page has to show.
  ASSERT_TRUE(config_->firstError().has_value());
  std::string page = get("/status.html");
  EXPECT_TRUE(contains(page, "<h2>Server Configuration Error</h2>")) << page;
  EXPECT_TRUE(contains(page, config_->firstError()->message())) << page;
  EXPECT_FALSE(contains(page, "writing (cdrecord)")) << "no section while the error stands";
  expectFilledAndWellNested(page);
}

// While a configuration error stands every status page reloads the
// configuration; pages that read it (the report, the About page) may be
// built at the same moment on other connections and must not see it half
// rewritten (run under the thread sanitizer to see the difference).
TEST_F(StatusPagesTest, PagesBuiltDuringTheErrorsReloadSeeAWholeConfiguration) {
  // The faulty value stands in the last line, so the keys before it are there for the other pages
  // to read while the error stands.
  writeConfig("portNo = 12411\nlogDir = " + dir_.path() + "\nlogoURL = /logo.png\nmaxCopies = many\n");
  ASSERT_TRUE(config_->firstError());
  // Each of these requests finds the error and reloads the configuration, while the loop below
  // reads it from this thread.
  std::thread reloading([&] {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(contains(get("/status.html"), "Server Configuration Error"));
  });
  for (int i = 0; i < 5; ++i) {
    // A report built from a half rewritten configuration could lack this line.
    EXPECT_TRUE(contains(get("/config.html"), "portNo = 12411"));
    EXPECT_TRUE(contains(get("/about.html"), "mkisofs"));
  }
  reloading.join();
}

// The cells of one table row as the page shows them (colours translated).
std::string cells(const std::vector<std::string>& texts) {
  std::string row;
  for (const auto& text : texts) row += "<td bgcolor=\"#ffffff\">" + text + "</td>";
  return row;
}

// The parser keeps numbers as floating point. The cast makes 42 print as "42" and not as
// "42.000000", as the page shows it.
std::string number(const JsonValue& value) { return std::to_string(static_cast<long long>(value.number)); }

// A page is built while the state changes: its sections still show one
// moment. Here a copy job takes a reader and a writer just when the page
// counts the connections, and the store's counters move at every look;
// read section by section, the page would show the reader free beside its
// writer taken, and two different store readings in two sections.
TEST_F(StatusPagesTest, SectionsOfOnePageShowOneMoment) {
  int looks = 0;
  // The first two numbers are equal within one look and differ between looks. A page that looked
  // twice could show 1 in one section and 2 in the other.
  store_ = [&looks] {
    ++looks;
    return std::optional<StoreView>(StoreView{looks, looks, 5, 0, 1600 * 1024});
  };
  // Runs in the server's thread in the middle of building the page, and takes the first reader and
  // the first writer for the same connection.
  onCount_ = [this] {
    ASSERT_EQ(readers_.claimFree(1, {7, "cy@10.0.0.5", ""}), 0);
    ASSERT_EQ(writers_.claimFree(2, {7, "cy@10.0.0.5", ""}), 0);
  };
  const std::string page = get("/status.html");
  ASSERT_EQ(onCount_, nullptr) << "the connections were counted";

  std::smatch writer, reader, open, total;
  // The patterns accept any cell attributes but just two states, so a drive shown in another state
  // fails here and not in the comparison.
  ASSERT_TRUE(std::regex_search(
      page, writer, std::regex("<td[^>]*>1</td><td[^>]*>SIM Writer 1.0</td><td[^>]*>(free|reserved)")))
      << page;
  ASSERT_TRUE(std::regex_search(
      page, reader, std::regex("<td[^>]*>1</td><td[^>]*>SIM Reader 1.0</td><td[^>]*>(free|reserved)")))
      << page;
  EXPECT_EQ(writer[1], reader[1]) << "the copy job holds both drives or neither";
  ASSERT_TRUE(std::regex_search(page, open, std::regex(">Projects</td><td[^>]*>([0-9]+)</td>"))) << page;
  ASSERT_TRUE(std::regex_search(page, total, std::regex(">([0-9]+) projects</td>"))) << page;
  EXPECT_EQ(open[1], total[1]) << "both sections from one look at the store";
}

// The page, "/status.json" and "/metrics" of one state show the same
// values: they render one model, read from the same places (the drive
// tables with their holders, the store, the queue, the jobs the history
// recorded, at start and since).
TEST_F(StatusPagesTest, PageAndDocumentsShowTheSameFigures) {
  // Written before writeConfig() makes a new History, so that these two jobs count as history from
  // before the start.
  writeFile(dir_.file("sessions"),
            "20261220 23:50:00 bob                  00:01:00 00:05:00 734003200 C OK\n"
            "20261220 23:58:00 bob                  00:01:00 00:05:00 4096 S write_error\n");
  writeConfig("portNo = 12411\nlogDir = " + dir_.path() + "\n");
  ASSERT_EQ(writers_.claimFree(2, {41, "al@10.0.0.9", "DVD-R"}), 0);
  writers_[0].state = kDriveWriting;
  writers_[0].percent = 42;
  writers_[0].fifo = 97;
  ASSERT_EQ(writers_.claimFree(2, {42, "bo@10.0.0.8", ""}), 1);
  // A deadline already five seconds past: the time left must stop at zero and not turn negative.
  // It also keeps the value the same over the three requests below.
  writers_[1].deadline = ::time(nullptr) - 5;
  // Connections 41 and 42 hold the two writers by now, so of the four in the queue just 43 and 44
  // are shown as waiting, which gives the 2 expected at the end.
  queue_ = {41, 42, 43, 44};
  JobRecord job;
  job.clientUserName = "zelda";
  job.peerName = "10.0.0.7";
  job.blocksCurrent = 100000;  // 200000 KiB
  job.kind = "S";
  job.status = "OK";
  // Recorded after the start, so it counts in both columns of the statistics, while the jobs of
  // the file do not count as since the start.
  history_->recordJob(job, ::time(nullptr));

  const std::string text = get("/status.json");
  const JsonValue doc = parseJson(text);
  const std::string page = get("/status.html");
  const auto metrics = parseExposition(get("/metrics"));
  ASSERT_TRUE(doc["configurationError"].isNull()) << text;

  const JsonValue& writing = doc["writers"][0];
  EXPECT_EQ(writing["state"].text, "writing") << text;
  EXPECT_TRUE(contains(
      page, cells({number(writing["number"]), writing["type"].text + " (" + writing["medium"].text + ")",
                   "writing (cdrecord)", "&nbsp;" + number(writing["percent"]) + "%"})))
      << text << page;
  const JsonValue& reserved = doc["writers"][1];
  EXPECT_EQ(reserved["state"].text, "reserved") << text;
  EXPECT_EQ(reserved["reservationSecondsLeft"].number, 0);
  EXPECT_TRUE(contains(page, cells({number(reserved["number"]), reserved["type"].text,
                                    "reserved by " + reserved["owner"].text, "00:00:00"})))
      << text << page;
  const JsonValue& reader = doc["readers"][0];
  EXPECT_TRUE(contains(page, cells({number(reader["number"]), reader["type"].text, reader["state"].text})))
      << text << page;
  // The metrics carry the state as a number, labelled with the writer's number from 1, so they are
  // compared with stateCode and not with the word.
  for (const JsonValue* w : {&writing, &reserved})
    EXPECT_EQ(metricValue(metrics, "kelvane_writer_state", {{"writer", number((*w)["number"])}}),
              (*w)["stateCode"].number);

  EXPECT_TRUE(contains(
      page, cells({"Connections", number(doc["connections"]["open"]), number(doc["connections"]["max"])})))
      << page;
  EXPECT_EQ(metricValue(metrics, "kelvane_connections_open"), doc["connections"]["open"].number);
  EXPECT_TRUE(
      contains(page, cells({"Projects", number(doc["sessions"]["open"]), number(doc["sessions"]["slots"])})))
      << page;
  const JsonValue& store = doc["store"];
  EXPECT_TRUE(contains(page, cells({number(store["projects"]) + " projects",
                                    number(store["maxMBytesPerProject"]) + " MB per project"})))
      << page;
  EXPECT_TRUE(contains(
      page, cells({std::to_string(static_cast<long long>(store["usedKBytes"].number) / 1024) + " MB",
                   std::to_string(static_cast<long long>(store["limitKBytes"].number) / 1024) + " MB"})))
      << page;

  const JsonValue& statistics = doc["statistics"];
  EXPECT_EQ(statistics["sessionsSinceStart"].number, 1) << text;
  EXPECT_EQ(statistics["sessionsTotal"].number, 2) << text;
  // Whole gigabytes, rounded down: the 200000 KiB recorded above are 195 MB and show as 0 GB.
  auto gb = [](const JsonValue& mb) { return std::to_string(static_cast<long long>(mb.number) / 1024); };
  EXPECT_TRUE(contains(page, cells({"Sessions", number(statistics["sessionsSinceStart"]),
                                    number(statistics["sessionsTotal"])})))
      << page;
  EXPECT_TRUE(contains(
      page, cells({"GB written", gb(statistics["mbytesSinceStart"]), gb(statistics["mbytesTotal"])})))
      << page;
  // The counter begins with the server, so it matches the sessions since the start and not the
  // total.
  EXPECT_EQ(metricValue(metrics, "kelvane_sessions_written_total"), statistics["sessionsSinceStart"].number);

  // The recent jobs, newest first, in the same order on both.
  const JsonValue& recent = doc["recentSessions"];
  ASSERT_EQ(recent.size(), 3u) << text;
  // Each search begins behind the row found before it, so a row out of order is not found even
  // though it is on the page.
  size_t from = 0;
  for (size_t i = 0; i < recent.size(); ++i) {
    const JsonValue& row = recent[i];
    const long long kBytes = static_cast<long long>(row["kBytes"].number);
    // The page changes the unit above 1024 KB: exactly 1024 stays "1024 KB", while 200000 becomes
    // "195 MB".
    const std::string size =
        kBytes > 1024 ? std::to_string(kBytes / 1024) + " MB" : std::to_string(kBytes) + " KB";
    // The text ends inside the last cell, so whatever follows the result there does not matter.
    const std::string shown = "<tr>" + cells({number(row["number"]), row["date"].text, row["time"].text}) +
                              "<td align=\"center\" bgcolor=\"#ffffff\">" + row["user"].text + "</td>" +
                              "<td align=\"right\" bgcolor=\"#ffffff\">" + size + "</td>" +
                              "<td bgcolor=\"#ffffff\">" + row["result"].text;
    const size_t at = page.find(shown, from);
    EXPECT_NE(at, std::string::npos) << shown << "\n" << page;
    if (at != std::string::npos) from = at + shown.size();
  }
  EXPECT_EQ(recent[0]["user"].text, "zelda@10.0.0.7") << "the job recorded since the start";

  // The two that wait behind the writers' holders.
  const JsonValue& entries = doc["writerQueue"]["entries"];
  ASSERT_EQ(entries.size(), 2u) << text;
  for (size_t i = 0; i < entries.size(); ++i)
    EXPECT_TRUE(
        contains(page, "<tr>" + cells({number(entries[i]["rank"]), number(entries[i]["connection"])})))
        << page;
  EXPECT_EQ(metricValue(metrics, "kelvane_writer_queue_waiting"), 2);
}

}  // namespace
}  // namespace kelvane::testing
