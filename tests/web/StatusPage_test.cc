// The status pages of a running daemon: the configuration-error page and its
// recovery, the status port, and the page as a real browser renders it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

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

  WebAnswer redirect =
      webGet(statusPort, "/any/path.html", "Host: 127.0.0.1:" + std::to_string(statusPort) + "\r\n");
  EXPECT_EQ(redirect.status, 301) << redirect.header;
  EXPECT_TRUE(contains(redirect.header + "\r\n",
                       "Location: http://127.0.0.1:" + std::to_string(daemon.port()) + "\r\n"))
      << redirect.header;

  WebAnswer page = webGet(daemon.port(), "/", hostHeader());
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "id=\"writers\"")) << page.body;
}

// Polls the status page until it matches pattern; the last page seen.
std::string statusPageWith(int port, const std::string& pattern,
                           std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::regex wanted(pattern);
  std::string body;
  do {
    body = webGet(port, "/status.html", hostHeader()).body;
    if (std::regex_search(body, wanted)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return body;
}

// Runs the control command of the daemon's simulated drives.
void vdrive(const Daemon& daemon, const std::vector<std::string>& args) {
  std::string out;
  ASSERT_EQ(runCommand(std::vector<std::string>{std::string(KELVANE_BINARY_DIR) + "/kelvane-vdrive", "--dir",
                                                daemon.vdriveDir()} +
                           args,
                       &out),
            0)
      << out;
}

// Sets the simulated writers to real time with a blank disc fed in the
// given seconds after the tray opened, uploads a file of size bytes into a
// new session and starts its burn at speed (not waited for).
void startWatchedBurn(const Daemon& daemon, ProtocolClient& client, size_t size, int feedDelay, int speed) {
  vdrive(daemon, {"speed", "realtime"});
  vdrive(daemon, {"autofeed", "cd-r", "--delay", std::to_string(feedDelay)});
  ASSERT_EQ(client.final("newSession watched"), "OK ");
  std::string data(size, 'x');
  client.sendRaw("putFile big.bin " + std::to_string(data.size()) + " 644 1700000000\n" + data);
  ASSERT_EQ(client.readReply().back(), "OK file stored");
  ASSERT_EQ(client.final("setSpeed " + std::to_string(speed)).rfind("OK", 0), 0u);
  client.sendLine("burnSession");
}

TEST(StatusPageTest, ShowsTheBurnWhileItRunsAndTheSessionAfterIt) {
  Daemon daemon;
  ProtocolClient client(daemon.port());
  startWatchedBurn(daemon, client, 3 * 1024 * 1024, 3, 4);
  if (HasFatalFailure()) return;

  // Reserved for this client until the disc comes (waitForCD is 1 minute).
  std::string page = statusPageWith(daemon.port(), ">reserved by ");
  EXPECT_TRUE(std::regex_search(
      page, std::regex(">reserved by unknown@127\\.0\\.0\\.1</td><td[^>]*>00:0[01]:[0-9]{2}</td>")))
      << page;

  // Writing, and some of it done already.
  page = statusPageWith(daemon.port(), ">writing \\(cdrecord\\)</td><td[^>]*>&nbsp;[1-9][0-9]?%</td>");
  EXPECT_TRUE(
      std::regex_search(page, std::regex(">writing \\(cdrecord\\)</td><td[^>]*>&nbsp;[1-9][0-9]?%</td>")))
      << page;
  // One protocol connection and its open project.
  EXPECT_TRUE(std::regex_search(page, std::regex(">Connections</td><td[^>]*>1</td>"))) << page;
  EXPECT_TRUE(std::regex_search(page, std::regex(">Projects</td><td[^>]*>1</td>"))) << page;

  std::vector<std::string> reply = client.readReply(std::chrono::seconds(120));
  ASSERT_EQ(reply.back(), "OK cdrecord success");
  page = webGet(daemon.port(), "/status.html", hostHeader()).body;
  EXPECT_TRUE(std::regex_search(page, std::regex("<tr><td[^>]*>1</td><td[^>]*>[0-9]{8}</td>"
                                                 "<td[^>]*>[0-9:]{8}</td><td[^>]*>unknown@"
                                                 "127.0.0.1</td><td[^>]*>3 MB</td><td[^>]*>OK")))
      << page;
  EXPECT_TRUE(std::regex_search(page, std::regex(">Sessions</td><td[^>]*>1</td><td[^>]*>1</td>"))) << page;
  EXPECT_TRUE(contains(page, ">free</td>")) << "the writer is free again";
}

std::string chromiumPath() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (access(path, X_OK) == 0) return path;
  return "";
}

// One headless run of the browser on a fresh profile with German as the
// preferred language; returns its exit status and what it printed.
int runChromium(const std::string& chromium, const TempDir& profile, const std::vector<std::string>& action,
                const std::string& url, std::string* output) {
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
  // Slow enough (some 20 seconds) to be still writing when the browser has
  // loaded the page.
  ProtocolClient client(daemon.port());
  startWatchedBurn(daemon, client, 3 * 1024 * 1024, 0, 1);
  if (HasFatalFailure()) return;
  statusPageWith(daemon.port(), "writing \\(cdrecord\\)</td><td[^>]*>&nbsp;[1-9]");

  TempDir profile;
  std::string dom;
  // --dump-dom prints the document after its scripts ran.
  runChromium(chromium, profile, {"--dump-dom"}, url, &dom);
  const std::string expected[] = {
      "<h1>Serverstatus</h1>",  // the translated headings
      "<h2>CD-Brenner</h2>",
      "<h2>Letzte Brennvorgänge</h2>",
      "<th>Zustand</th>",
      ">schreibt (cdrecord)</td>",                   // the first writer burns,
      ">frei</td>",                                  // the second is free
      "%<span class=\"bar\"><span style=\"width: ",  // the page script drew its bar
  };
  for (const auto& needle : expected) EXPECT_TRUE(contains(dom, needle)) << needle << "\n" << dom;

  const std::string screenshot = std::string(KELVANE_BINARY_DIR) + "/status-page-de.png";
  unlink(screenshot.c_str());
  std::string output;
  runChromium(chromium, profile, {"--screenshot=" + screenshot}, url, &output);
  struct stat st;
  ASSERT_EQ(stat(screenshot.c_str(), &st), 0) << output;
  EXPECT_GT(st.st_size, 10000) << "a page, not an empty image";
  EXPECT_EQ(client.readReply(std::chrono::seconds(120)).back(), "OK cdrecord success");
}

}  // namespace
}  // namespace kelvane::testing
