// The configuration file edited into an error under a running daemon and
// mended again. A daemon that is working is not disturbed by the broken
// file; one that stands on an error refuses protocol clients, shows each
// new error on the status page, and starts its engine exactly once when the
// file is mended, however many browsers reload at that moment.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/DaemonFixture.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

std::string statusPage(int port) { return webGet(port, "/status.html", "Host: 127.0.0.1\r\n").body; }

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ConfigEditedTest : public DaemonFixture {};

TEST_F(ConfigEditedTest, WorkingDaemonIgnoresTheBrokenFile) {
  start({{"CDwriters", "0,0,0"}});
  editConfig("cdrecordPath", "/nonexistent/cdrecord");
  editConfig("spoolDir", work_.file("no-such-spool"));
  writeFile(daemon_->configFile(), readFile(daemon_->configFile()) + "maxOpenSessions = many\n");
  std::string page = statusPage(daemon_->port());
  EXPECT_FALSE(contains(page, "Server Configuration Error")) << page;
  EXPECT_TRUE(contains(page, ">free</td>")) << page;
  expectServesTheNextClient("the file was broken");
}

TEST_F(ConfigEditedTest, ErrorIsShownUntilMendedThenConcurrentReloadsStartTheEngineOnce) {
  const std::string goodCdrecord = std::string(KELVANE_BINARY_DIR) + "/cdrecord";
  const int statusPort = Daemon::freePort();
  start({{"CDwriters", "0,0,0"},
         {"cdrecordPath", "/nonexistent/cdrecord"},
         {"statusPortNo", std::to_string(statusPort)}});

  struct Step {
    const char* name;
    const char* key;
    std::string value;
    const char* shown;  // in the error's message on the status page
  } steps[] = {
      {"tool missing", "cdrecordPath", "/nonexistent/cdrecord", "cdrecord"},
      {"spool missing", "spoolDir", work_.file("no-such-spool"), "spoolDir"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (std::string(s.key) == "spoolDir") editConfig("cdrecordPath", goodCdrecord);
    editConfig(s.key, s.value);
    std::string page = statusPage(daemon_->port());
    EXPECT_TRUE(contains(page, "<h2>Server Configuration Error</h2>")) << page;
    size_t h3 = page.find("<h3>");
    ASSERT_NE(h3, std::string::npos);
    EXPECT_TRUE(contains(page.substr(h3, page.find("</h3>", h3) - h3), s.shown)) << page;

    // Protocol clients are refused and the connection closed.
    ProtocolClient refused(daemon_->port());
    ASSERT_FALSE(refused.greeting().empty());
    EXPECT_TRUE(contains(refused.greeting().back(), "ERR server configuration error"))
        << refused.greeting().back();
    EXPECT_TRUE(refused.waitForClose());
    EXPECT_TRUE(waitForNoChildren().empty()) << "the re-check left a tool running";
  }

  // Clients greeted, files served and browsers sent on from the status port
  // while browsers re-check at the same moment: each of them reads the
  // configuration that every re-check rewrites.
  {
    std::atomic<int> refusals{0}, errorPages{0}, files{0}, redirects{0};
    std::vector<std::thread> peers;
    for (int i = 0; i < 4; ++i) {
      peers.emplace_back([&] {
        if (webGet(daemon_->port(), "/burn.css", "Host: 127.0.0.1\r\n").status == 200) ++files;
      });
      peers.emplace_back([&] {
        if (webGet(statusPort, "/", "Host: 127.0.0.1\r\n").status == 301) ++redirects;
      });
      peers.emplace_back([&] {
        if (contains(statusPage(daemon_->port()), "Server Configuration Error")) ++errorPages;
      });
      peers.emplace_back([&] {
        ProtocolClient client(daemon_->port());
        if (!client.greeting().empty() &&
            contains(client.greeting().back(), "ERR server configuration error"))
          ++refusals;
      });
    }
    for (auto& p : peers) p.join();
    EXPECT_EQ(4, refusals.load());
    EXPECT_EQ(4, errorPages.load());
    EXPECT_EQ(4, files.load());
    EXPECT_EQ(4, redirects.load());
  }

  // Mended while several browsers reload at once.
  editConfig("spoolDir", daemon_->spoolDir());
  std::atomic<int> errorPages{0}, answered{0};
  std::vector<std::thread> browsers;
  for (int i = 0; i < 8; ++i)
    browsers.emplace_back([&] {
      WebAnswer a = webGet(daemon_->port(), "/status.html", "Host: 127.0.0.1\r\n", 30s);
      if (a.status == 200) ++answered;
      if (contains(a.body, "Configuration Error") || contains(a.body, "store == NULL")) ++errorPages;
    });
  for (auto& b : browsers) b.join();
  EXPECT_EQ(8, answered.load());
  EXPECT_EQ(0, errorPages.load());
  EXPECT_EQ(1u, count(daemon_->output(), "configuration check passed, starting the engine"));

  expectServesTheNextClient("the file was mended");
}

}  // namespace
}  // namespace kelvane::testing
