// The shipped web root served by the page server with the status fragments
// plugged in: what a browser receives, in each language.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/Exception.h"
#include "config/Config.h"
#include "net/Socket.h"
#include "testing/TempDir.h"
#include "testing/WebRootCheck.h"
#include "web/HTTPServer.h"
#include "web/Status.h"

namespace kelvane::testing {
namespace {

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

class StatusPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.file("conf");
    mkdir(root_.c_str(), 0700);
    installWebRoot(root_);
    writeConfig("portNo = 12411\nlogDir = " + dir_.path() + "\n");
  }

  void writeConfig(const std::string& text) {
    writeFile(root_ + "/config", text);
    config_ = std::make_unique<Config>(root_ + "/config");
    web_ = std::make_unique<PageServices>(*config_);
    status_ = std::make_unique<Status>(*config_);
    Status::Sources sources;
    sources.writers = [] {
      return std::vector<WriterView>{{"SIM Writer 1.0", 4, 42, 0, "", ""}, {"SIM Writer 1.0", 0, 0, 0, "", ""}};
    };
    sources.openConnections = [] { return 1; };
    sources.store = [] { return std::optional<StoreView>(StoreView{2, 1, 2, 300 * 1024, 1600 * 1024}); };
    status_->setSources(sources);
    status_->registerPages(web_->pages);
  }

  // One request through the page server on a socket pair; the body.
  std::string get(const std::string& uri, const std::string& headers = "") {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    UniqueFd client(fds[1]);
    auto socket = std::make_unique<Socket>(UniqueFd(fds[0]));
    socket->setDrainWait(std::chrono::milliseconds(2000));
    std::thread server([&, s = std::move(socket)]() mutable {
      try {
        HTTPServer(*s, [](Socket&) {}, *web_).run();
      } catch (const Exception& e) {
        ADD_FAILURE() << e.message();
      }
      s.reset();
    });
    std::string request = "GET " + uri + " HTTP/1.0\r\nHost: cdserver\r\n" + headers + "\r\n";
    EXPECT_EQ(write(client.get(), request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    shutdown(client.get(), SHUT_WR);
    std::string raw;
    char buf[8192];
    ssize_t n;
    while ((n = read(client.get(), buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
    server.join();
    EXPECT_EQ(raw.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << uri << "\n" << raw.substr(0, 200);
    size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? "" : raw.substr(end + 4);
  }

  // Nothing of the templates may be left for the browser to see.
  static void expectFilledAndWellNested(const std::string& page) {
    for (const char* leftover : {"<i18n>", "</i18n>", "@PRODUCT@", "@VERSION@", "@SERVER@",
                                 "@PORT@", "@STATUSNO@", "<time/>", "<dd/>", "@PROJECTHOME@"})
      EXPECT_FALSE(contains(page, leftover)) << leftover;
    EXPECT_EQ(nestingError(page), "");
  }

  TempDir dir_;
  std::string root_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<PageServices> web_;
  std::unique_ptr<Status> status_;
};

TEST_F(StatusPagesTest, StatusPageInEachLanguage) {
  struct Case {
    const char* languages;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"en", {"<h1>Server status</h1>", "writing (cdrecord)", "&nbsp;42%", ">free</td>",
              "<h2>Recent sessions</h2>", "300 MB", "2 projects", "800 MB per project"}},
      {"de-DE,de;q=0.9,en;q=0.5",
       {"<h1>Serverstatus</h1>", "schreibt (cdrecord)", "&nbsp;42%", ">frei</td>",
        "<h2>Letzte Brennvorgänge</h2>", "2 Projekte", "800 MB pro Projekt",
        "Sprachen: de_DE, de, en"}},
      {"fr", {"<h1>État du serveur</h1>", "gravure (cdrecord)", ">libre</td>", "800 Mo par projet"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.languages);
    std::string page = get("/status.html", std::string("Accept-Language: ") + c.languages + "\r\n");
    for (const auto& needle : c.expected) EXPECT_TRUE(contains(page, needle)) << needle << "\n" << page;
    EXPECT_TRUE(contains(page, "bgcolor=\"#ffffff\"")) << "colours from the messages file";
    EXPECT_TRUE(contains(page, "charset=utf-8"));
    expectFilledAndWellNested(page);
  }
}

TEST_F(StatusPagesTest, IntervalLinksRefreshThePage) {
  std::string page = get("/status.html?interval=30");
  EXPECT_TRUE(contains(page, "<meta http-equiv=\"Refresh\" content=\"30; "
                             "url=http://cdserver:12411/status.html?interval=30\">"))
      << page;
  EXPECT_TRUE(contains(page, "<a href=\"/status.html?interval=30\">30</a>"));
  EXPECT_FALSE(contains(get("/status.html"), "http-equiv=\"Refresh\""));
}

TEST_F(StatusPagesTest, AboutAndConfigurationPages) {
  std::string about = get("/about.html", "Accept-Language: de\r\n");
  EXPECT_TRUE(contains(about, "<title>Kelvane - Über</title>")) << about;
  EXPECT_TRUE(contains(about, "Deutsche Übersetzung: die Entwickler von Kelvane")) << about;
  EXPECT_TRUE(contains(about, "Der lokale Kelvane verwendet"));
  expectFilledAndWellNested(about);

  std::string report = get("/config.html");
  EXPECT_TRUE(contains(report, "<h1># Configuration of Kelvane</h1>")) << report;
  EXPECT_TRUE(contains(report, "portNo = 12411<br>"));
  expectFilledAndWellNested(report);
}

TEST_F(StatusPagesTest, ConfigurationErrorTakesThePlaceOfTheSections) {
  writeConfig("portNo = 12411\nnoSuchKey = 1\n");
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
  writeConfig("portNo = 12411\nlogDir = " + dir_.path() + "\nlogoURL = /logo.png\nmaxCopies = many\n");
  ASSERT_TRUE(config_->firstError());
  std::thread reloading([&] {
    for (int i = 0; i < 5; ++i)
      EXPECT_TRUE(contains(get("/status.html"), "Server Configuration Error"));
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(contains(get("/config.html"), "portNo = 12411"));
    EXPECT_TRUE(contains(get("/about.html"), "mkisofs"));
  }
  reloading.join();
}

}  // namespace
}  // namespace kelvane::testing
