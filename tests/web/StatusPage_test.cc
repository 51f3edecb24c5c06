// The status pages of a running daemon: the configuration-error page and its
// recovery, the status port, and the page as a real browser renders it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

std::string hostHeader() { return "Host: 127.0.0.1\r\n"; }

// Rewrites the daemon's configuration file with key set to value.
void setConfigLine(const Daemon& daemon, const std::string& key, const std::string& value) {
  std::string text = readFile(daemon.configFile()), out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.rfind(key + " ", 0) != 0) out += line + "\n";
    start = end + 1;
  }
  writeFile(daemon.configFile(), out + key + " = " + value + "\n");
}

TEST(StatusPageTest, ConfigurationErrorPageGivesWayOnceTheFileIsMended) {
  Daemon::Options options;
  options.config["cdrecordPath"] = "/nonexistent/cdrecord";
  Daemon daemon(options);

  for (int attempt = 0; attempt < 2; ++attempt) {  // stays while the file is wrong
    WebAnswer page = webGet(daemon.port(), "/status.html", hostHeader());
    EXPECT_EQ(page.status, 200) << page.header;
    EXPECT_TRUE(contains(page.body, "<h2>Server Configuration Error</h2>")) << page.body;
    EXPECT_TRUE(contains(page.body, "Reload this page to try again!"));
    EXPECT_TRUE(contains(page.body, "<!-- writers -->")) << "no section while the error stands";
  }

  setConfigLine(daemon, "cdrecordPath",
                Daemon::defaultConfig(daemon.instanceDir(), daemon.port())["cdrecordPath"]);
  WebAnswer page = webGet(daemon.port(), "/status.html", hostHeader());
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(contains(page.body, "Server Configuration Error")) << page.body;
  EXPECT_FALSE(contains(page.body, "store == NULL")) << page.body;
  EXPECT_FALSE(contains(page.body, "<!-- writers -->"));
  EXPECT_TRUE(contains(page.body, ">free</td>")) << page.body;

  // The engine runs now: protocol clients are served again.
  ProtocolClient client(daemon.port());
  ASSERT_FALSE(client.greeting().empty());
  EXPECT_EQ(client.greeting().back().rfind("OK", 0), 0u) << client.greeting().back();
}

TEST(StatusPageTest, StatusPortSendsBrowsersToTheMainPort) {
  const int statusPort = Daemon::freePort();
  Daemon::Options options;
  options.config["statusPortNo"] = std::to_string(statusPort);
  Daemon daemon(options);

  WebAnswer redirect = webGet(statusPort, "/any/path.html",
                              "Host: 127.0.0.1:" + std::to_string(statusPort) + "\r\n");
  EXPECT_EQ(redirect.status, 301) << redirect.header;
  EXPECT_TRUE(contains(redirect.header + "\r\n",
                       "Location: http://127.0.0.1:" + std::to_string(daemon.port()) + "\r\n"))
      << redirect.header;

  WebAnswer page = webGet(daemon.port(), "/", hostHeader());
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "id=\"writers\"")) << page.body;
}

std::string chromiumPath() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (access(path, X_OK) == 0) return path;
  return "";
}

// One headless run of the browser on a fresh profile with German as the
// preferred language; returns its exit status and what it printed.
int runChromium(const std::string& chromium, const TempDir& profile,
                const std::vector<std::string>& action, const std::string& url,
                std::string* output) {
  std::vector<std::string> argv = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.path(),
                                   "--lang=de",
                                   "--accept-lang=de-DE,de",
                                   "--window-size=1200,1000"};
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.insert(argv.end(), action.begin(), action.end());
  argv.push_back(url);
  return runCommand(argv, output, std::chrono::seconds(90));
}

TEST(StatusPageTest, BrowserShowsTheGermanStatusPage) {
  const std::string chromium = chromiumPath();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps adds it)";
  Daemon daemon;
  const std::string url = "http://127.0.0.1:" + std::to_string(daemon.port()) + "/status.html";

  TempDir profile;
  std::string dom;
  // --dump-dom prints the document after its scripts ran.
  runChromium(chromium, profile, {"--dump-dom"}, url, &dom);
  const std::string expected[] = {
      "<h1>Serverstatus</h1>",          // the translated headings
      "<h2>CD-Brenner</h2>",
      "<h2>Letzte Brennvorgänge</h2>",
      "<th>Zustand</th>",
      "id=\"writers\"",
      ">frei</td>",                     // the simulated writer, free
      "<span class=\"bar\"><span style=\"width: ",  // the page script drew the spool bar
  };
  for (const auto& needle : expected) EXPECT_TRUE(contains(dom, needle)) << needle << "\n" << dom;

  const std::string screenshot = std::string(KELVANE_BINARY_DIR) + "/status-page-de.png";
  unlink(screenshot.c_str());
  std::string output;
  runChromium(chromium, profile, {"--screenshot=" + screenshot}, url, &output);
  struct stat st;
  ASSERT_EQ(stat(screenshot.c_str(), &st), 0) << output;
  EXPECT_GT(st.st_size, 10000) << "a page, not an empty image";
}

}  // namespace
}  // namespace kelvane::testing
