// The burn page in headless Chromium around its job (tests/browser/
// page_lifecycle.py drives it): visits that leave hold no place, a reload
// comes back to the running job and its result, and a restart of the server
// during writing is explained. The daemon on a temporary instance with
// simulated drives; the browser talks to it over loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/Accounts.h"
#include "testing/ApiClient.h"
#include "testing/Browser.h"
#include "testing/Daemon.h"
#include "testing/TempDir.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBin = KELVANE_BINARY_DIR;
const std::string kSource = KELVANE_SOURCE_DIR;

class BurnPageLifecycleTest : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> config, const char* speed = "fast") {
    vdriveDir_ = work_.file("vdrive");
    std::filesystem::create_directories(vdriveDir_);
    vdrive({"reset", "--writers", "1"});
    vdrive({"speed", speed});
    Daemon::Options options;
    options.config = {{"waitForCD", "2"}, {"ejectOnDone", "on"}, {"ejectOnReservation", "on"}};
    for (auto& [key, value] : config) options.config[key] = value;
    options.env["KELVANE_VDRIVE_DIR"] = vdriveDir_;
    daemon_ = std::make_unique<Daemon>(options);
    std::ofstream(daemon_->configDir() + "/accounts", std::ios::app)
        << "carol:" << Accounts::hashPassword("pass word") << ":carol@localhost\n";
    std::filesystem::create_directories(shots_);
  }

  void vdrive(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kBin + "/kelvane-vdrive", "--dir", vdriveDir_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(0, runCommand(argv, &out)) << out;
  }

  /// The driver's run of scenario with more arguments; its output.
  int page(const std::string& scenario, std::vector<std::string> more, std::string* out,
           std::chrono::seconds timeout = 240s) {
    std::vector<std::string> argv = {"/usr/bin/python3", kSource + "/tests/browser/page_lifecycle.py",
                                     scenario, "--url",
                                     "http://127.0.0.1:" + std::to_string(daemon_->port())};
    argv.insert(argv.end(), more.begin(), more.end());
    return runCommand(argv, out, timeout);
  }

  /// The daemon's log lines of API requests, for a failure's message.
  std::string apiLines() const {
    std::string lines;
    std::istringstream in(daemon_->output());
    for (std::string line; std::getline(in, line);)
      if (line.find(" api: ") != std::string::npos) lines += line + "\n";
    return lines;
  }

  std::string feed() const { return kBin + "/kelvane-vdrive --dir '" + vdriveDir_ + "' insert 0 cd-r"; }

  /// A file of size bytes to burn.
  std::string file(const std::string& name, size_t size) {
    const std::string path = work_.file(name);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 % 251);
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  TempDir work_;
  std::string vdriveDir_;
  std::unique_ptr<Daemon> daemon_;
  const std::string shots_ = kBin + "/screenshots";
};

// Eleven visits in a row on a server for ten users, each closing its tab
// (some after opening a session, some with an account): all get in, since
// a log-in that holds nothing holds no place and a page that is left logs out.
TEST_F(BurnPageLifecycleTest, ElevenVisitsInARowAllGetIn) {
  if (!browserPresent()) GTEST_SKIP() << "chromium, chromedriver or python3-selenium missing";
  start({{"maxOpenConnections", "10"}, {"maxOpenSessions", "20"}});
  std::string out;
  ASSERT_EQ(page("visits", {"--visits", "11", "--user", "carol", "--password", "pass word"}, &out), 0)
      << out << daemon_->output().substr(0, 4000);
  EXPECT_NE(out.find("visit 11 got in"), std::string::npos) << out;
}

// A reload while the job waits for its disc shows the job again, with the
// page's own instruction and countdown, then its plain result and the
// recent burns, in each language.
TEST_F(BurnPageLifecycleTest, AReloadMidBurnShowsTheJobAndItsResult) {
  if (!browserPresent()) GTEST_SKIP() << "chromium, chromedriver or python3-selenium missing";
  start({});
  const std::string burnt = file("report.txt", 40000);
  for (const std::string lang : {"en", "de", "fr"}) {
    SCOPED_TRACE(lang);
    std::string out;
    ASSERT_EQ(page("reload",
                   {"--lang", lang, "--file", burnt, "--feed", feed(), "--screenshot",
                    shots_ + "/burn-page-reload-" + lang + ".png"},
                   &out),
              0)
        << out << apiLines();
    EXPECT_NE(out.find("after the reload:"), std::string::npos) << out;
  }
}

// With the server's session places taken by two others, a third user's
// page shows its place in the queue (and the status page lists the wait);
// once a place frees, the burn goes on to its result.
TEST_F(BurnPageLifecycleTest, AThirdUserSeesAQueuePlace) {
  if (!browserPresent()) GTEST_SKIP() << "chromium, chromedriver or python3-selenium missing";
  start({{"maxOpenSessions", "2"}});
  ApiClient first(daemon_->port()), second(daemon_->port());
  for (ApiClient* api : {&first, &second}) {
    ASSERT_EQ(api->login("", "").status, 200);
    ASSERT_EQ(api->post("/api/sessions", "{}").status, 201);
  }
  const std::string burnt = file("notes.txt", 1000);
  const std::string signal = work_.file("queued");
  std::string out;
  int rc = -1;
  std::thread browser([&] {
    rc = page("queue",
              {"--lang", "fr", "--file", burnt, "--feed", feed(), "--signal", signal, "--screenshot",
               shots_ + "/burn-page-queue-fr.png"},
              &out);
  });
  bool queued = false;
  for (int i = 0; i < 900 && !queued; ++i) {
    queued = std::filesystem::exists(signal);
    if (!queued) std::this_thread::sleep_for(100ms);
  }
  std::string status;
  if (queued) status = webGet(daemon_->port(), "/status.json").body;
  EXPECT_EQ(first.post("/api/logout").status, 200);  // a place frees
  browser.join();
  ASSERT_TRUE(queued) << out;
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(status.find("\"sessionQueue\":{\"waiting\":1,"), std::string::npos) << status;
}

// A restart of the server while the disc is being written: the page says
// so, that the job was interrupted and that the disc is spoilt, and the
// server's history has the job as interrupted.
TEST_F(BurnPageLifecycleTest, ARestartMidWriteIsExplained) {
  if (!browserPresent()) GTEST_SKIP() << "chromium, chromedriver or python3-selenium missing";
  start({}, "realtime");
  const std::string burnt = file("long.bin", 3 << 20);  // seconds at the page's speed 1
  const std::string signal = work_.file("writing");
  std::string out;
  int rc = -1;
  std::thread browser([&] {
    rc = page("restart",
              {"--lang", "de", "--file", burnt, "--feed", feed(), "--signal", signal, "--screenshot",
               shots_ + "/burn-page-restart-de.png"},
              &out);
  });
  bool writing = false;
  for (int i = 0; i < 1800 && !writing; ++i) {
    writing = std::filesystem::exists(signal);
    if (!writing) std::this_thread::sleep_for(100ms);
  }
  if (writing) daemon_->restartOnTheSamePort();
  browser.join();
  ASSERT_TRUE(writing) << out;
  EXPECT_EQ(rc, 0) << out;
  std::ifstream in(daemon_->logDir() + "/sessions");
  std::string sessions((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(sessions.find(" S interrupted_by_a_restart\n"), std::string::npos) << sessions;
}

}  // namespace
}  // namespace kelvane::testing
