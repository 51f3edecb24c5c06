// Log-ins with the site's accounts through the running daemon: a PAM
// service of the test's own (TestPamService) checks them, never the
// machine's real users. Installing a service needs root; elsewhere the
// tests skip.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/Accounts.h"
#include "testing/ApiClient.h"
#include "testing/Browser.h"
#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"
#include "testing/TestPamService.h"

namespace kelvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kBin = KELVANE_BINARY_DIR;
// A password no log line holds by chance.
constexpr const char* kSitePassword = "Qu1et-harbour-47";

// The KLVpam helpers the daemon has running now.
int runningHelpers(pid_t daemon) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  while (dirent* entry = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string pid, comm, state;
    long parent = 0;
    if (stat >> pid >> comm >> state >> parent && comm == "(KLVpam)" && parent == daemon) ++count;
  }
  closedir(proc);
  return count;
}

class PamLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "installing a PAM service in /etc/pam.d needs root";
    if (access((kBin + "/pam_klvtest.so").c_str(), R_OK) != 0 ||
        access((kBin + "/KLVpam").c_str(), X_OK) != 0)
      GTEST_SKIP() << "KLVpam or the test module pam_klvtest.so is not built";
    // carl and dora are the site's, not the accounts file's; the site spells
    // Dora in small letters; old has expired; slow never answers.
    writeFile(dir_.file("site-accounts"), std::string("carl:") + kSitePassword + "\ndora:" + kSitePassword +
                                              "\nold:" + kSitePassword + ":expired\nslow:x:hang\n");
    service_ = std::make_unique<TestPamService>(dir_.file("site-accounts"));
  }

  std::unique_ptr<Daemon> start(const std::string& authentication,
                                std::map<std::string, std::string> more = {}) {
    Daemon::Options options;
    options.config = {{"authentication", authentication}, {"pamService", service_->name()}};
    for (auto& [key, value] : more) options.config[key] = value;
    auto daemon = std::make_unique<Daemon>(options);
    writeFile(daemon->configDir() + "/accounts",
              "ann:" + Accounts::hashPassword("secret") + ":ann@example.org\n");
    return daemon;
  }

  // Every file under the log directory, and what the daemon printed.
  static std::string everythingLogged(const Daemon& daemon) {
    std::string all = daemon.output();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(daemon.logDir()))
      if (entry.is_regular_file()) all += readFile(entry.path().string());
    return all;
  }

  TempDir dir_;
  std::unique_ptr<TestPamService> service_;
};

TEST_F(PamLoginTest, SiteAccountsLogInOverTheProtocolWithoutALineInTheAccountsFile) {
  auto daemon = start("pam", {{"anonymousUse", "off"}});
  struct Case {
    const char* name;
    const char* password;
    const char* reply;
  } cases[] = {
      {"carl", kSitePassword, "OK LOGIN completed"},
      {"Dora", kSitePassword, "OK LOGIN completed"},
      {"carl", "wrong", "ERR Invalid password."},
      {"nobody", kSitePassword, "ERR Unknown user."},
      {"old", kSitePassword, "ERR This account may not use the server now."},
      // The accounts file is not asked.
      {"ann", "secret", "ERR Unknown user."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.password);
    ProtocolClient client(daemon->port());
    ASSERT_EQ("OK ", client.final("setProtocol 3"));
    EXPECT_EQ(c.reply, client.final(std::string("login ") + c.name + " " + c.password)) << daemon->output();
    const bool in = std::string(c.reply).rfind("OK", 0) == 0;
    // Logged in, the client is past the anonymous gate.
    EXPECT_EQ(in ? "OK " : "ERR Anonymous use is not permitted.", client.final("noop"));
    if (in) {
      EXPECT_EQ("ERR This account's password is the site's; change it there.",
                client.final("changePassword another"));
    }
  }
  // Registration by mail is for the accounts file, which is not asked.
  ProtocolClient newcomer(daemon->port());
  ASSERT_EQ("OK ", newcomer.final("setProtocol 3"));
  EXPECT_EQ("ERR New accounts are not made here; log in with your site account.",
            newcomer.final("newAccount eve eve@example.org"));
  EXPECT_EQ(
      403,
      ApiClient(daemon->port()).post("/api/register", R"({"user":"eve","email":"eve@example.org"})").status);
  // The log names the site's spelling.
  EXPECT_TRUE(daemon->waitForOutput("PAM log-in of dora accepted")) << daemon->output();
  EXPECT_EQ(std::string::npos, everythingLogged(*daemon).find(kSitePassword));
}

TEST_F(PamLoginTest, ApiLogsInWithASiteAccountAndTheAccountsFileWhenBothAreAsked) {
  auto daemon = start("accounts,pam");
  ApiClient site(daemon->port());
  ApiAnswer in = site.login("carl", kSitePassword);
  ASSERT_EQ(200, in.status) << in.body << daemon->output();
  EXPECT_EQ("carl", in.json()["user"].text);
  ApiAnswer state = site.get("/api/session");
  EXPECT_EQ(200, state.status) << state.body;
  EXPECT_TRUE(state.json()["loggedIn"].flag) << state.body;

  ApiClient file(daemon->port());
  EXPECT_EQ(200, file.login("ann", "secret").status);
  ApiClient wrong(daemon->port());
  EXPECT_EQ(401, wrong.login("carl", "wrong").status);
  // No registration for a name the system knows: that line would come first.
  ProtocolClient client(daemon->port());
  ASSERT_EQ("OK ", client.final("setProtocol 3"));
  EXPECT_EQ("ERR ID already in use.", client.final("newAccount root root@example.org"));
  EXPECT_EQ(std::string::npos, everythingLogged(*daemon).find(kSitePassword));
}

TEST_F(PamLoginTest, ModuleThatNeverAnswersIsEndedAtTheLoginTimeoutAndTheConnectionGoesOn) {
  auto daemon = start("pam", {{"loginTimeout", "2"}});
  ProtocolClient client(daemon->port());
  ASSERT_EQ("OK ", client.final("setProtocol 3"));
  const auto begin = Clock::now();
  client.sendLine("login slow x");
  // The check runs in a helper of the daemon's, which the deadline ends.
  bool seen = false;
  while (!seen && Clock::now() - begin < std::chrono::milliseconds(1500)) {
    seen = runningHelpers(daemon->pid()) == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seen);
  std::vector<std::string> reply = client.readReply(std::chrono::seconds(20));
  const auto took = Clock::now() - begin;
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ("ERR The log-in check took too long; try again later.", reply.back());
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(8));
  // The helper is gone, and the next log-in on the same connection works.
  EXPECT_EQ(0, runningHelpers(daemon->pid()));
  EXPECT_EQ("OK LOGIN completed", client.final(std::string("login carl ") + kSitePassword));
}

// The burn page logs in through the API: a site account uses it like an
// account of the file, in a real browser, up to the burnt disc.
TEST_F(PamLoginTest, BurnPageLogsInWithASiteAccountAndBurns) {
  std::string out;
  if (!browserPresent())
    GTEST_SKIP() << "chromium, chromedriver or python3-selenium missing (scripts/install-deps adds them)";
  const std::string vdriveDir = dir_.file("vdrive");
  std::filesystem::create_directories(vdriveDir);
  const std::string vdrive = kBin + "/kelvane-vdrive";
  ASSERT_EQ(0, runCommand({vdrive, "--dir", vdriveDir, "reset", "--writers", "1"}, &out)) << out;
  ASSERT_EQ(0, runCommand({vdrive, "--dir", vdriveDir, "speed", "fast"}, &out)) << out;
  Daemon::Options options;
  options.config = {{"authentication", "pam"}, {"pamService", service_->name()}, {"waitForCD", "2"}};
  options.env["KELVANE_VDRIVE_DIR"] = vdriveDir;
  Daemon daemon(options);
  std::filesystem::create_directories(dir_.file("folder"));
  writeFile(dir_.file("folder/readme.txt"), "burnt by a site account\n");

  const std::string shots = kBin + "/screenshots";
  std::filesystem::create_directories(shots);
  const int rc = runCommand(
      {"/usr/bin/python3", std::string(KELVANE_SOURCE_DIR) + "/tests/browser/burn_page.py", "--url",
       "http://127.0.0.1:" + std::to_string(daemon.port()), "--folder", dir_.file("folder"), "--screenshot",
       shots + "/burn-page-site-account.png", "--feed", vdrive + " --dir '" + vdriveDir + "' insert 0 cd-r",
       "--files", "1", "--user", "carl", "--password", kSitePassword},
      &out, std::chrono::seconds(240));
  EXPECT_EQ(0, rc) << out << daemon.output();
  EXPECT_TRUE(daemon.waitForOutput("PAM log-in of carl accepted")) << daemon.output();
  EXPECT_EQ(std::string::npos, everythingLogged(daemon).find(kSitePassword));
}

}  // namespace
}  // namespace kelvane::testing
