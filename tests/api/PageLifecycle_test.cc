// What the burn page leans on beyond single requests: a job that outlives
// the page that started it (another follower of the log-in sees it and its
// end; the log-in's recent burns list it), log-ins without an account that
// end soon once nothing asks for them, refusals and results with codes a
// page words in its own language, and a job cut by a restart that is in the
// history after the next start. The daemon on a temporary instance with
// simulated drives, over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "client/Accounts.h"
#include "testing/ApiClient.h"
#include "testing/Daemon.h"
#include "testing/TempDir.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBin = KELVANE_BINARY_DIR;

class PageLifecycleTest : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> config = {}) {
    vdriveDir_ = work_.file("vdrive");
    std::filesystem::create_directories(vdriveDir_);
    vdrive({"reset", "--writers", "1"});
    vdrive({"speed", "fast"});
    Daemon::Options options;
    options.config = {{"waitForCD", "2"}, {"ejectOnDone", "on"}, {"ejectOnReservation", "on"}};
    for (auto& [key, value] : config) options.config[key] = value;
    options.env["KELVANE_VDRIVE_DIR"] = vdriveDir_;
    daemon_ = std::make_unique<Daemon>(options);
    std::ofstream(daemon_->configDir() + "/accounts", std::ios::app)
        << "carol:" << Accounts::hashPassword("pass word") << ":carol@localhost\n";
  }

  std::string vdrive(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kBin + "/kelvane-vdrive", "--dir", vdriveDir_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(0, runCommand(argv, &out)) << out;
    return out;
  }

  /// A log-in with a session holding one file, its burn started.
  void startBurn(ApiClient& api, const std::string& user, const std::string& password) {
    ASSERT_EQ(api.login(user, password).status, 200);
    ASSERT_EQ(api.post("/api/sessions", "{}").status, 201);
    ASSERT_EQ(api.put("/api/files/a.txt", "a").status, 201);
    ASSERT_EQ(api.post("/api/burn").status, 202);
  }

  /// Waits (bounded) until the status page shows the writer reserved.
  bool writerReserved() {
    for (int i = 0; i < 150; ++i) {
      if (webGet(daemon_->port(), "/status.json").body.find("\"reserved\"") != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  int spoolSessions() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(daemon_->spoolDir()))
      if (e.is_directory()) ++n;
    return n;
  }

  std::string history(const std::string& name) {
    std::ifstream in(daemon_->logDir() + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDir work_;
  std::string vdriveDir_;
  std::unique_ptr<Daemon> daemon_;
};

// A reload or a second tab is a second follower of the same token: the
// session answers with the running job (not "busy"), the events from the
// job's start show where it is and how it ended, with the writer and the
// reservation's values for the page's own words; the log-in's recent burns
// list it, and an account's are the history's, seen from any of its log-ins.
TEST_F(PageLifecycleTest, ASecondFollowerSeesTheRunningJobAndTheRecentBurns) {
  start();
  for (const std::string user : {"", "carol"}) {
    SCOPED_TRACE(user.empty() ? "anonymous" : user);
    ApiClient page(daemon_->port());
    startBurn(page, user, user.empty() ? "" : "pass word");
    ASSERT_TRUE(writerReserved());
    ApiClient reloaded(daemon_->port());
    reloaded.setToken(page.token());
    ApiAnswer state = reloaded.get("/api/session");
    ASSERT_EQ(state.status, 200) << state.body;
    EXPECT_TRUE(state.json()["busy"].flag);
    EXPECT_EQ(state.json()["job"]["kind"].text, "burnSession");
    EXPECT_TRUE(state.json()["job"]["running"].flag);
    EXPECT_TRUE(state.json()["open"].flag);  // as the job found it

    vdrive({"insert", "0", "cd-r"});
    std::vector<ApiEvent> events = reloaded.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().type, "job");  // from the job's start
    bool instructed = false;
    for (const ApiEvent& e : events)
      instructed = instructed || (e.type == "reservation" && e.data["writer"].number == 1 &&
                                  e.data["minutes"].number == 2 && !e.data["writerType"].text.empty());
    EXPECT_TRUE(instructed);
    const ApiEvent& result = events.back();
    ASSERT_EQ(result.type, "result");
    EXPECT_TRUE(result.data["ok"].flag);
    EXPECT_EQ(result.data["text"].text, "cdrecord success");  // as before, beside the code
    EXPECT_EQ(result.data["code"].text, "done");
    EXPECT_EQ(result.data["writer"].number, 1);
    EXPECT_FALSE(result.data["verified"].flag);

    ApiAnswer after = page.get("/api/session");
    EXPECT_FALSE(after.json()["busy"].flag);
    EXPECT_FALSE(after.json()["job"]["running"].flag);
    JsonValue recent = page.get("/api/recent").json()["jobs"];
    ASSERT_EQ(recent.items.size(), 1u) << page.get("/api/recent").body;
    EXPECT_TRUE(recent.items[0]["ok"].flag);
    EXPECT_GT(recent.items[0]["when"].number, 0);
    if (user.empty()) {
      EXPECT_EQ(recent.items[0]["job"].text, "burnSession");
      EXPECT_EQ(recent.items[0]["text"].text, "cdrecord success");
      // Another log-in without an account has burnt nothing.
      ApiClient other(daemon_->port());
      ASSERT_EQ(other.login("", "").status, 200);
      EXPECT_TRUE(other.get("/api/recent").json()["jobs"].items.empty());
    } else {
      EXPECT_EQ(recent.items[0]["kind"].text, "S");
      ApiClient again(daemon_->port());
      ASSERT_EQ(again.login("carol", "pass word").status, 200);
      JsonValue seen = again.get("/api/recent").json()["jobs"];
      ASSERT_EQ(seen.items.size(), 1u);
      EXPECT_EQ(seen.items[0]["text"].text, "OK");
    }
    vdrive({"reset", "--writers", "1"});
  }
}

// A log-in without an account that nobody asks for ends after its own short
// time, and its temporary session with it; one that is asked for stays, and
// so does an account's log-in.
TEST_F(PageLifecycleTest, AnAnonymousLogInNobodyAsksForEndsSoon) {
  start({{"anonymousLoginIdle", "3"}});
  ApiClient left(daemon_->port()), kept(daemon_->port()), account(daemon_->port());
  // The account first: its password check may take longer than the idle
  // time. (Two sessions at once are the instance's most.)
  ASSERT_EQ(account.login("carol", "pass word").status, 200);
  for (ApiClient* api : {&left, &kept}) {
    ASSERT_EQ(api->login("", "").status, 200);
    ASSERT_EQ(api->post("/api/sessions", "{}").status, 201);
    ASSERT_EQ(api->put("/api/files/t.txt", "t").status, 201);
  }
  const int sessions = spoolSessions();
  // The left one is looked at only after more than its time (a look is a
  // use); the kept one is asked every second, as its page does.
  for (int i = 0; i < 45; ++i) {
    std::this_thread::sleep_for(100ms);
    if (i % 10 == 9) {
      ApiAnswer a = kept.get("/api/session");
      EXPECT_EQ(a.status, 200) << a.body << " token " << kept.token();
    }
  }
  EXPECT_EQ(left.get("/api/session").status, 401) << "the log-in nobody asked for outlived its idle time";
  // The left one's temporary session went with it.
  bool removed = false;
  for (int i = 0; i < 50 && !removed; ++i) {
    removed = spoolSessions() == sessions - 1;
    if (!removed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(removed);
  EXPECT_EQ(kept.get("/api/session").status, 200);
  EXPECT_EQ(account.get("/api/session").status, 200);
}

// Refusals keep the protocol's text and add the code's name and values; a
// job's refusal ends it with its code too.
TEST_F(PageLifecycleTest, RefusalsAndResultsCarryTheirCodes) {
  start({{"maxOpenConnections", "1"}});
  ApiClient wrong(daemon_->port());
  ApiAnswer bad = wrong.login("carol", "wrong");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.json()["code"].text, "invalidLogin");
  ApiClient noSession(daemon_->port());
  ASSERT_EQ(noSession.login("", "").status, 200);
  ASSERT_EQ(noSession.post("/api/burn").status, 202);
  std::vector<ApiEvent> events = noSession.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().data["text"].text, "no open session");
  EXPECT_EQ(events.back().data["code"].text, "noOpenSession");
  ApiClient user(daemon_->port());
  ASSERT_EQ(user.login("", "").status, 200);
  ASSERT_EQ(user.post("/api/sessions", "{}").status, 201);
  ApiClient full(daemon_->port());
  ApiAnswer refused = full.login("", "");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.error(), "1 users (the maximum) are already connected");
  EXPECT_EQ(refused.json()["code"].text, "maximumUsers");
  EXPECT_EQ(refused.json()["values"]["users"].text, "1");
}

// A job that waits for its disc when the daemon stops is in the history
// after the next start as interrupted, and its account's recent burns say so.
TEST_F(PageLifecycleTest, AJobCutByARestartIsInTheHistoryAsInterrupted) {
  start({{"waitForCD", "5"}});
  ApiClient page(daemon_->port());
  startBurn(page, "carol", "pass word");
  ASSERT_TRUE(writerReserved());
  EXPECT_EQ(history("sessions").find("interrupted"), std::string::npos);
  daemon_->restart();
  const std::string sessions = history("sessions");
  EXPECT_NE(sessions.find(" S interrupted_by_a_restart\n"), std::string::npos) << sessions;
  EXPECT_NE(sessions.find(" carol "), std::string::npos) << sessions;
  ApiClient again(daemon_->port());
  ASSERT_EQ(again.login("carol", "pass word").status, 200);
  JsonValue recent = again.get("/api/recent").json()["jobs"];
  ASSERT_EQ(recent.items.size(), 1u);
  EXPECT_FALSE(recent.items[0]["ok"].flag);
  EXPECT_EQ(recent.items[0]["text"].text, "interrupted_by_a_restart");
  // Recorded once: a second restart adds nothing.
  daemon_->restart();
  EXPECT_EQ(history("sessions"), sessions);
}

// With the session places taken, a third user's session waits: its log-in
// says where it is in the queue while the request waits, and the status
// page lists it instead of saying nobody waits; a place that frees lets it in.
TEST_F(PageLifecycleTest, AWaitForASessionPlaceIsAPlaceInAQueue) {
  start({{"maxOpenSessions", "2"}});
  ApiClient first(daemon_->port()), second(daemon_->port()), third(daemon_->port());
  for (ApiClient* api : {&first, &second, &third}) ASSERT_EQ(api->login("", "").status, 200);
  ASSERT_EQ(first.post("/api/sessions", "{}").status, 201);
  ASSERT_EQ(second.post("/api/sessions", "{}").status, 201);
  EXPECT_NE(webGet(daemon_->port(), "/status.html").body.find("nobody is waiting"), std::string::npos);
  int opened = 0;
  std::thread waiting([&] { opened = third.post("/api/sessions", "{}").status; });
  ApiClient page(daemon_->port());
  page.setToken(third.token());
  int rank = 0;
  for (int i = 0; i < 100 && rank == 0; ++i) {
    JsonValue state = page.get("/api/session").json();
    if (state.has("queue") && state["queue"]["for"].text == "session")
      rank = static_cast<int>(state["queue"]["rank"].number);
    if (rank == 0) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(rank, 1);
  const std::string status = webGet(daemon_->port(), "/status.json").body;
  EXPECT_NE(status.find("\"sessionQueue\":{\"waiting\":1,"), std::string::npos) << status;
  EXPECT_EQ(webGet(daemon_->port(), "/status.html").body.find("nobody is waiting"), std::string::npos);
  EXPECT_EQ(first.post("/api/logout").status, 200);
  waiting.join();
  EXPECT_EQ(opened, 201);
  EXPECT_FALSE(page.get("/api/session").json().has("queue"));
}

}  // namespace
}  // namespace kelvane::testing
