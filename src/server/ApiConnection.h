// ApiConnection: what an API token stands for: one client of the daemon,
// greeted and counted as a protocol connection is. Requests call its
// ClientSession with values (withClient: options, lists, uploads, projects,
// accounts) past the same anonymous gate as every protocol command, so
// sessions, uploads, quotas, options, jobs, history and mails follow the
// same rules. One request at a time: a request that comes while another
// one or a job runs is told so (busy). Jobs (burn, copy, blank) run on a
// thread of the connection so that the request that started them can
// return; the connection is their BurnHost, and the job's typed events
// become the channel's events; cancel works meanwhile. Destroying it
// cancels a waiting job, waits for the job thread and then ends the client
// as a protocol connection ends: its temporary session goes and the
// connection is recorded. Shared (by shared_ptr) between the token table
// and the requests in progress; mutex_ guards busy_ and the client when no
// job runs.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Mutex.h"
#include "base/Refusal.h"
#include "base/ThreadAnnotations.h"
#include "client/BurnHost.h"
#include "client/BurnJob.h"
#include "client/ClientServices.h"
#include "client/ClientSession.h"
#include "client/Greeting.h"
#include "client/UserPlace.h"
#include "engine/ToolReporter.h"
#include "net/PeerAdmission.h"
#include "server/ApiChannel.h"

namespace kelvane {

class ApiConnection : private BurnHost, private ToolReporter {
 public:
  /// Greets the client of peer (an IPv4 text or "unknown"); estimate gives
  /// a waiting connection's expected wait for its events. pending: the
  /// client's place among its log-ins that hold nothing (taken from
  /// idleLogIns, or none), held until the connection becomes a user (a
  /// session or a job); once it has neither again, it gives its user's
  /// place back for one of idleLogIns when one is free.
  ApiConnection(std::string peer, const ClientServices& services, ApiChannel::Estimate estimate,
                PeerAdmission::Ticket pending = {}, PeerAdmission* idleLogIns = nullptr);
  ~ApiConnection() override;
  ApiConnection(const ApiConnection&) = delete;
  ApiConnection& operator=(const ApiConnection&) = delete;

  /// What the client was greeted with (its features and texts).
  const Greeting& greeting() const { return greeting_; }
  /// Why the greeting refused the client (too many users, a configuration
  /// error), if it did.
  const std::optional<Refusal>& refusedAtGreeting() const { return refused_; }

  /// Runs op on the client session under the busy rule, past the gates
  /// every protocol command passes first: the anonymous gate, and an open
  /// project recording ends (these operations are not recorded). A refusal
  /// or failure op throws goes to the caller; false while busy.
  /// refusedAtGate runs when the anonymous gate refuses (an upload skips
  /// its body there); allowedBeforeLogin passes the gate as the protocol's
  /// commands of a client not yet logged in do.
  bool withClient(const std::function<void(ClientSession&)>& op,
                  const std::function<void()>& refusedAtGate = {}, bool allowedBeforeLogin = false);
  /// Logs the client in (the one throttle of every front end first).
  /// Throws the refusal; false while busy.
  bool login(const std::string& user, const std::string& password);
  /// Opens a new or a stored session, waiting for a place in the store
  /// (cancel ends the wait); the protocol's words for what it was told go
  /// to lines ("rank N" while waiting; "files N", "tracks N" for a stored
  /// one). Throws the refusal; false while busy.
  bool openSession(const std::optional<std::string>& name, bool isNew, std::vector<ApiChannel::Line>& lines);
  /// Makes a directory in the session; while a project is recorded, the
  /// protocol's line recorded is recorded instead. text: the answer's
  /// text. Throws the refusal; false while busy.
  bool mkdir(const std::string& name, int mode, time_t mtime, const std::string& recorded, std::string& text);
  /// Starts a job on the job thread; line: the job's command line as the
  /// history and a blank's mode read it. False while busy.
  bool startJob(BurnJob::Kind kind, const std::string& word, const std::string& line);
  /// Cancels the wait of the request or job in progress; false when none.
  bool cancel() { return channel_.cancel(); }
  /// True while a job runs.
  bool jobRunning() const;
  ApiChannel& channel() { return channel_; }

  /// The connection number (as the status page shows it).
  int id() const { return id_; }
  /// What the open session holds, for the page's quota display.
  struct SessionState {
    std::string user;  // the client's user name
    bool loggedIn = false;
    bool open = false;  // a session is open
    std::string name;   // its directory name
    int files = 0;
    int tracks = 0;
    int sizeInKBytes = 0;
    // While a request or job runs the figures are those it started with:
    // a reload or a second tab of the log-in sees them and the job.
    bool busy = false;
    bool jobRunning = false;
    std::string job;       // the last job's kind word ("burnSession"), empty: none yet
    int sessionPlace = 0;  // waiting for a session: the places to go (from 1); else 0
  };
  /// Answers at once, whatever runs.
  SessionState sessionState() const;
  /// How one of the log-in's jobs ended, for its list of recent burns.
  struct JobResult {
    std::string job;  // "burnSession", "burnCopy", "blank"
    bool ok = false;
    std::string text;
    time_t ended = 0;
  };
  /// The log-in's last job results, the latest first.
  std::vector<JobResult> recentResults() const;
  static constexpr size_t kMaxResults = 10;
  /// Deletes one of the logged-in user's sessions from the spool, under the
  /// store's rules (not while open). Throws the refusal; false while busy.
  bool removeSession(const std::string& name);

 private:
  /// Takes the busy flag; false when it was taken.
  bool enter() REQUIRES(mutex_);
  /// withClient, but a project recording goes on: op decides.
  bool withRecording(const std::function<void(ClientSession&)>& op,
                     const std::function<void()>& refusedAtGate = {}, bool allowedBeforeLogin = false);
  /// After a request or job: a log-in with no session left is no user.
  void stopCountingIfIdle() REQUIRES(mutex_);
  /// Runs a job on the job thread and reports its end.
  void runJob(BurnJob::Kind kind, const std::string& line);
  /// The client's figures now (the client is not in use).
  SessionState currentState() REQUIRES(mutex_);
  /// Shows busy_ and jobRunning_ in shown_, and with fresh the client's
  /// figures now (the client is not in use).
  void publish(bool fresh) REQUIRES(mutex_);
  /// The job's end by a refusal (code: its name) or failure.
  void failed(const std::string& message, const char* code);
  /// A job's end, for the recent results.
  void keepResult(bool ok, const std::string& text);

  // What a BurnJob gets from the connection (BurnHost, ToolReporter).
  Identity identity() const override { return client_.identity(); }
  BurnOptions& options() override { return client_.options(); }
  Session* session() override { return client_.session(); }
  ToolReporter& reporter() override { return *this; }
  void reserved(int writerNo, const std::string& writerType, int minutes, time_t deadline) override {
    if (!offline_) channel_.reserved(writerNo, writerType, minutes, deadline);
  }
  void info(const std::string& text) override;
  void hint(const std::string& text) override;
  std::string shownName(const std::string& name) const override { return name; }
  void succeeded(const std::string& text) override;
  void goOffline(const std::string& text) override;
  bool inputWithin(std::chrono::milliseconds timeout) override;
  void report(const JobEvent& event) override;
  void toolLine(const char*, const std::string&) override {}  // the typed events say what they say
  std::string nextChildOutputFile() override { return client_.nextChildOutputFile(); }

  const ClientServices services_;
  const std::string peer_;
  PeerAdmission* const idleLogIns_;  // null: the place is kept to the end
  ApiChannel channel_;
  ClientSession client_;
  UserPlace place_;
  Greeting greeting_;
  std::optional<Refusal> refused_;
  const int id_;
  // The job thread's: whether the job has had its end, and whether it went
  // on offline (nothing more is reported).
  bool jobEnded_ = false;
  bool offline_ = false;
  mutable Mutex mutex_;
  bool busy_ GUARDED_BY(mutex_) = false;
  bool jobRunning_ GUARDED_BY(mutex_) = false;
  // What the log-in's state shows, readable while a request holds mutex_:
  // the figures as the last request or job left them, and what runs now.
  mutable Mutex stateMutex_ ACQUIRED_AFTER(mutex_);
  SessionState shown_ GUARDED_BY(stateMutex_);
  std::vector<JobResult> results_ GUARDED_BY(stateMutex_);  // the latest first
  std::thread job_;
  // While a session is being opened: its place in the store's queue.
  std::atomic<int> sessionPlace_{0};
};

}  // namespace kelvane
