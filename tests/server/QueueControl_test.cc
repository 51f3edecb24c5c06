// Running the queue on the simulated drives: an administrator holds,
// releases and cancels the jobs of clients waiting for the one writer and
// removes stored sessions, priorities order the line and a long wait moves
// a job up, and a user who is no administrator is refused every control,
// over the protocol and the API alike.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/ApiClient.h"
#include "testing/DaemonFixture.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

/// Reads lines until one starts with prefix or a final reply comes; the last
/// line read ("" when none).
std::string readUntil(ProtocolClient& client, const std::string& prefix, std::chrono::seconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<std::string> line = client.readLine(1s);
    if (!line) continue;
    last = *line;
    if (last.rfind(prefix, 0) == 0 || ProtocolClient::isFinal(last)) break;
  }
  return last;
}

/// One line of listJobs, split into its words.
struct ListedJob {
  int job = 0;
  std::string queue, state;
  int priority = 0, place = 0;
  std::string kind, owner;
};

std::vector<ListedJob> listJobs(ProtocolClient& admin) {
  std::vector<ListedJob> jobs;
  for (const std::string& line : admin.command("listJobs")) {
    if (line.rfind("HINT ", 0) != 0) continue;
    std::istringstream words(line.substr(5));
    ListedJob j;
    long long kbytes = 0;
    words >> j.job >> j.queue >> j.state >> j.priority >> j.place >> kbytes >> j.kind >> j.owner;
    jobs.push_back(j);
  }
  return jobs;
}

std::optional<ListedJob> jobOf(ProtocolClient& admin, const std::string& owner) {
  for (const ListedJob& j : listJobs(admin))
    if (j.owner == owner) return j;
  return std::nullopt;
}

class QueueControlTest : public DaemonFixture {
 protected:
  /// One writer without a disc, so that the first burn holds it while
  /// waiting for one and every later burn waits in line.
  void startWithOneBusyWriter(std::map<std::string, std::string> config = {}) {
    config["administrators"] = "boss";
    config["maxMBytesPerSession"] = "50";  // a session slot for every client
    start(config, {"reset", "--writers", "1"});
    vdrive({"autofeed", "off"});
    vdrive({"remove", "0"});
    holder_ = connect();
    upload(*holder_, "holder", {{"h.txt", "h\n"}});
    holder_->sendLine("burnSession");
    ASSERT_EQ("HINT writer reserved", readUntil(*holder_, "HINT writer reserved"));
  }

  /// A logged-in client whose session name waits for the writer; the rank
  /// it was told first.
  std::unique_ptr<ProtocolClient> queued(const std::string& user, const std::string& setup = "") {
    auto client = connectLoggedIn(user);
    upload(*client, user + "s", {{"a.txt", user + "\n"}});
    if (!setup.empty()) {
      EXPECT_EQ("OK ", client->final(setup));
    }
    client->sendLine("burnSession");
    firstRank_[user] = readUntil(*client, "HINT rank");
    EXPECT_EQ("HINT rank", firstRank_[user].substr(0, 9));
    return client;
  }

  std::string adminHistory() { return readFile(daemon_->logDir() + "/admin"); }

  std::unique_ptr<ProtocolClient> holder_;
  std::map<std::string, std::string> firstRank_;  // by user: the first rank hint of its burn
};

TEST_F(QueueControlTest, AdministratorHoldsReleasesCancelsAndRemovesWithAnotherClientWaiting) {
  startWithOneBusyWriter();
  auto alice = queued("alice");
  auto bob = queued("bob");
  auto boss = connectLoggedIn("boss");

  std::vector<ListedJob> jobs = listJobs(*boss);
  ASSERT_EQ(3u, jobs.size());
  EXPECT_EQ("running", jobs[0].state);
  EXPECT_EQ(1, jobs[0].place);
  EXPECT_EQ((std::vector<std::string>{jobs[1].owner, jobs[2].owner}),
            (std::vector<std::string>{"alice", "bob"}));
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ("waiting", jobs[i].state);
    EXPECT_EQ("writer", jobs[i].queue);
    EXPECT_EQ("burnSession", jobs[i].kind);
    EXPECT_EQ(2, jobs[i].priority);
    EXPECT_EQ(static_cast<int>(i) + 1, jobs[i].place);
  }
  const int aliceJob = jobs[1].job, bobJob = jobs[2].job;

  // Held, alice keeps her place in the list but bob is next.
  EXPECT_EQ("OK job " + std::to_string(aliceJob) + " held",
            boss->final("holdJob " + std::to_string(aliceJob)));
  EXPECT_EQ("HINT rank 1", readUntil(*bob, "HINT rank"));
  std::optional<ListedJob> held = jobOf(*boss, "alice");
  ASSERT_TRUE(held);
  EXPECT_EQ("held", held->state);
  EXPECT_EQ(2, held->place);

  // Released, she is ahead of bob again.
  EXPECT_EQ("OK job " + std::to_string(aliceJob) + " released",
            boss->final("releaseJob " + std::to_string(aliceJob)));
  EXPECT_EQ("HINT rank 2", readUntil(*bob, "HINT rank"));

  // Cancelled, her burn ends with a clear error and her session stays.
  EXPECT_EQ("OK job " + std::to_string(aliceJob) + " cancelled",
            boss->final("cancelJob " + std::to_string(aliceJob)));
  EXPECT_EQ("ERR job cancelled by an administrator", readUntil(*alice, "OK"));
  EXPECT_EQ("HINT rank 1", readUntil(*bob, "HINT rank"));
  std::vector<std::string> sessions = alice->command("listSessions");
  EXPECT_NE(std::find(sessions.begin(), sessions.end(), "HINT alices"), sessions.end())
      << joinLines(sessions);
  EXPECT_EQ("ERR no such waiting job", boss->final("cancelJob " + std::to_string(aliceJob)));

  // A held job is passed over even when the writer is free: the holder
  // gives up, bob stays held, and gets the writer once released.
  EXPECT_EQ("OK job " + std::to_string(bobJob) + " held", boss->final("holdJob " + std::to_string(bobJob)));
  holder_->sendLine("noop");
  EXPECT_EQ("ERR reservation cancelled", readUntil(*holder_, "OK"));
  std::this_thread::sleep_for(2500ms);  // two of bob's looks at the line
  held = jobOf(*boss, "bob");
  ASSERT_TRUE(held);
  EXPECT_EQ("held", held->state);
  EXPECT_EQ(1, held->place);
  EXPECT_EQ(1, freeWriters());
  EXPECT_EQ("OK job " + std::to_string(bobJob) + " released",
            boss->final("releaseJob " + std::to_string(bobJob)));
  EXPECT_EQ("HINT writer reserved", readUntil(*bob, "HINT writer reserved"));
  // Started, the job is no longer the administrator's to hold or cancel.
  EXPECT_EQ("ERR no such waiting job", boss->final("holdJob " + std::to_string(bobJob)));

  // Any stored session can go, but not one that is open.
  EXPECT_EQ("OK session removed", boss->final("removeStoredSession alice alices"));
  sessions = alice->command("listSessions");
  EXPECT_EQ(std::find(sessions.begin(), sessions.end(), "HINT alices"), sessions.end())
      << joinLines(sessions);
  EXPECT_EQ("ERR no such stored session", boss->final("removeStoredSession alice alices"));
  EXPECT_EQ("ERR Cannot remove an active session.", boss->final("removeStoredSession bob bobs"));
  bob->sendLine("noop");
  EXPECT_EQ("ERR reservation cancelled", readUntil(*bob, "OK"));

  const std::string history = adminHistory();
  for (const std::string& action :
       {"boss hold job " + std::to_string(aliceJob), "boss release job " + std::to_string(aliceJob),
        "boss cancel job " + std::to_string(aliceJob), "boss hold job " + std::to_string(bobJob),
        std::string("boss remove session alice alices")})
    EXPECT_NE(history.find(action + "\n"), std::string::npos) << action << " not in:\n" << history;
  EXPECT_NE(daemon_->output().find("administrator boss: cancel job " + std::to_string(aliceJob)),
            std::string::npos);
}

TEST_F(QueueControlTest, PrioritiesOrderTheLineAndALongWaitMovesAJobUp) {
  // carol's jobs wait at 4 by default; a job moves up after 5 s at a level.
  startWithOneBusyWriter({{"jobPriorities", "@nogroup-here=5 carol=4"}, {"priorityPromotionSeconds", "5"}});
  auto alice = queued("alice", "setPriority 1");
  auto bob = queued("bob");
  auto carol = queued("carol");
  const auto carolJoined = std::chrono::steady_clock::now();
  auto boss = connectLoggedIn("boss");
  // bob came in ahead of alice, who had lowered her priority, and carol
  // ahead of both.
  EXPECT_EQ("HINT rank 1", firstRank_["bob"]);
  EXPECT_EQ("HINT rank 1", firstRank_["carol"]);

  std::vector<ListedJob> jobs = listJobs(*boss);
  ASSERT_EQ(4u, jobs.size());
  // carol came last and goes first; alice lowered her own job below bob's.
  EXPECT_EQ("carol", jobs[1].owner);
  EXPECT_EQ(4, jobs[1].priority);
  EXPECT_EQ("bob", jobs[2].owner);
  EXPECT_EQ("alice", jobs[3].owner);
  EXPECT_EQ(1, jobs[3].priority);
  // Bob heard he was passed.
  EXPECT_EQ("HINT rank 2", readUntil(*bob, "HINT rank"));

  // Waiting raises each job one level per 5 s; alice, one level below bob
  // and of about his age, stays behind him, and carol reaches 5.
  std::this_thread::sleep_until(carolJoined + 5500ms);
  jobs = listJobs(*boss);
  ASSERT_EQ(4u, jobs.size());
  EXPECT_EQ(5, jobs[1].priority);
  EXPECT_EQ(3, jobs[2].priority);
  EXPECT_EQ(2, jobs[3].priority);
  EXPECT_EQ("alice", jobs[3].owner);

  // An administrator raises alice above everyone; equal levels go by arrival.
  const int aliceJob = jobs[3].job;
  EXPECT_EQ("OK job " + std::to_string(aliceJob) + " priority 5",
            boss->final("setJobPriority " + std::to_string(aliceJob) + " 5"));
  jobs = listJobs(*boss);
  EXPECT_EQ("alice", jobs[1].owner);  // she came before carol
  EXPECT_EQ("carol", jobs[2].owner);
  EXPECT_EQ("HINT rank 1", readUntil(*alice, "HINT rank 1"));
  EXPECT_EQ("HINT rank 2", readUntil(*carol, "HINT rank 2"));

  // The status documents follow the order of service.
  const std::string status = webGet(daemon_->port(), "/status.json", "Host: 127.0.0.1\r\n").body;
  const size_t first = status.find("\"connection\":" + std::to_string(aliceJob));
  const size_t second = status.find("\"connection\":" + std::to_string(jobs[2].job));
  ASSERT_NE(first, std::string::npos) << status;
  ASSERT_NE(second, std::string::npos) << status;
  EXPECT_LT(first, second) << status;

  // A user lowers an own waiting job, never raises it nor touches another's.
  auto bob2 = connectLoggedIn("bob");
  const int bobJob = jobs[3].job;
  ASSERT_EQ("bob", jobs[3].owner);
  EXPECT_EQ("ERR only an administrator may raise a priority",
            bob2->final("setJobPriority " + std::to_string(bobJob) + " 5"));
  EXPECT_EQ("ERR not your job", bob2->final("setJobPriority " + std::to_string(aliceJob) + " 0"));
  EXPECT_EQ("OK job " + std::to_string(bobJob) + " priority 0",
            bob2->final("setJobPriority " + std::to_string(bobJob) + " 0"));
  EXPECT_EQ("ERR only an administrator may raise a priority", bob2->final("setPriority 3"));
  EXPECT_EQ("ERR missing or invalid argument",
            boss->final("setJobPriority " + std::to_string(bobJob) + " 6"));
  EXPECT_EQ("OK ", boss->final("setPriority 5"));  // an administrator's own jobs may go higher

  for (auto* c : {alice.get(), bob.get(), carol.get(), holder_.get()}) c->sendLine("noop");
}

TEST_F(QueueControlTest, EveryControlIsRefusedToOthersOverBothFrontEnds) {
  startWithOneBusyWriter();
  auto alice = queued("alice");
  auto boss = connectLoggedIn("boss");
  std::optional<ListedJob> waiting = jobOf(*boss, "alice");
  ASSERT_TRUE(waiting);
  const std::string job = std::to_string(waiting->job);

  struct Case {
    const char* line;    // protocol command (job number appended where "#")
    const char* method;  // the API request's
    const char* path;
    const char* body;
  } cases[] = {
      {"listJobs", "GET", "/api/jobs", ""},
      {"holdJob #", "POST", "/api/jobs/#/hold", "{}"},
      {"releaseJob #", "POST", "/api/jobs/#/release", "{}"},
      {"cancelJob #", "POST", "/api/jobs/#/cancel", "{}"},
      {"removeStoredSession alice alices", "DELETE", "/api/stored/alice/alices", ""},
      {"takeWriterOut 1", "POST", "/api/writers/1/out", "{}"},
      {"returnWriter 1", "POST", "/api/writers/1/return", "{}"},
  };
  auto withJob = [&](std::string text) {
    for (size_t at = text.find('#'); at != std::string::npos; at = text.find('#')) text.replace(at, 1, job);
    return text;
  };
  auto anonymous = connect();
  auto mallory = connectLoggedIn("mallory");
  ApiClient apiMallory(daemon_->port());
  ASSERT_EQ(200, apiMallory.login("mallory", "pw").status);
  ApiClient apiAnonymous(daemon_->port());
  ASSERT_EQ(200, apiAnonymous.login("", "").status);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ("ERR only an administrator may do this", mallory->final(withJob(c.line)));
    EXPECT_EQ("ERR Not logged in.", anonymous->final(withJob(c.line)));
    ApiAnswer refused = apiMallory.request(c.method, withJob(c.path), c.body);
    EXPECT_EQ(403, refused.status) << refused.body;
    EXPECT_EQ("only an administrator may do this", refused.error());
    EXPECT_EQ(401, apiAnonymous.request(c.method, withJob(c.path), c.body).status);
  }
  // Nothing of it happened: alice still waits, the writer is in service
  // and the history of administrators' actions has no line.
  waiting = jobOf(*boss, "alice");
  ASSERT_TRUE(waiting);
  EXPECT_EQ("waiting", waiting->state);
  EXPECT_EQ("", adminHistory());

  // The administrator's API: the list, and a hold and release by the job's number.
  ApiClient api(daemon_->port());
  ASSERT_EQ(200, api.login("boss", "pw").status);
  ApiAnswer list = api.get("/api/jobs");
  ASSERT_EQ(200, list.status);
  EXPECT_NE(list.body.find("\"owner\":\"alice\""), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"state\":\"waiting\""), std::string::npos) << list.body;
  EXPECT_EQ(200, api.post(withJob("/api/jobs/#/hold")).status);
  EXPECT_EQ("held", jobOf(*boss, "alice")->state);
  EXPECT_EQ(200, api.post(withJob("/api/jobs/#/release")).status);
  EXPECT_EQ("waiting", jobOf(*boss, "alice")->state);
  EXPECT_EQ(404, api.post("/api/jobs/999/hold").status);
  EXPECT_EQ(404, api.post("/api/writers/9/out").status);
  ApiAnswer priority = api.post(withJob("/api/jobs/#/priority"), "{\"priority\":4}");
  EXPECT_EQ(200, priority.status) << priority.body;
  EXPECT_EQ(4, jobOf(*boss, "alice")->priority);
  EXPECT_EQ(200, api.post(withJob("/api/jobs/#/cancel")).status);
  EXPECT_EQ("ERR job cancelled by an administrator", readUntil(*alice, "OK"));
  holder_->sendLine("noop");
  EXPECT_EQ("ERR reservation cancelled", readUntil(*holder_, "OK"));
}

TEST_F(QueueControlTest, AWriterOutOfServiceTakesNoJobUntilReturned) {
  start({{"administrators", "boss"}}, {"reset", "--writers", "1"});
  vdrive({"autofeed", "off"});
  vdrive({"remove", "0"});
  auto boss = connectLoggedIn("boss");
  EXPECT_EQ("OK writer 1 out of service", boss->final("takeWriterOut 1"));
  EXPECT_EQ(0, freeWriters());
  auto alice = connectLoggedIn("alice");
  upload(*alice, "a", {{"a.txt", "a\n"}});
  alice->sendLine("burnSession");
  // The writer stays out of use: alice is told to wait, and nothing holds it.
  EXPECT_EQ("HINT rank 1", readUntil(*alice, "HINT rank"));
  std::this_thread::sleep_for(1500ms);  // a look at the line after the first
  std::optional<ListedJob> waiting = jobOf(*boss, "alice");
  ASSERT_TRUE(waiting);
  EXPECT_EQ("waiting", waiting->state);
  EXPECT_EQ(0, freeWriters());
  EXPECT_EQ("OK writer 1 in service", boss->final("returnWriter 1"));
  EXPECT_EQ("HINT writer reserved", readUntil(*alice, "HINT writer reserved"));
  EXPECT_EQ("ERR no such writer", boss->final("takeWriterOut 2"));
  alice->sendLine("noop");
  EXPECT_EQ("ERR reservation cancelled", readUntil(*alice, "OK"));
  const std::string history = adminHistory();
  EXPECT_NE(history.find("boss out-of-service writer 1\n"), std::string::npos) << history;
  EXPECT_NE(history.find("boss return writer 1\n"), std::string::npos) << history;
}

}  // namespace
}  // namespace kelvane::testing
