// ApiConnection: the virtual connection an API token owns. It is a protocol
// handler (Server) like any connection's, greeted and counted like one,
// whose client is an ApiChannel. Most API requests call the handler's
// ClientSession with values (withClient: options, lists, uploads, projects,
// accounts), past the same anonymous gate as every command; what needs the
// handler itself (its slot and admission rules on opening a session and
// logging in, the protocol version, directories that a project records,
// jobs) runs its command lines (run, startJob). So sessions, uploads,
// quotas, options, jobs, history and mails follow the protocol's rules
// exactly. One request at a time: a request that comes while another command or a job
// runs is told so (busy). Jobs (burn, copy, blank) run on a thread of the
// connection so that the request that started them can return; the events
// and cancel work meanwhile. Destroying it cancels a waiting job, waits for
// the job thread and then ends the handler, which removes a temporary
// session and records the connection, as when a protocol client leaves.
// Shared (by shared_ptr) between the token table and the requests in
// progress; mutex_ guards busy_ and the handler when no job runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "server/ApiChannel.h"
#include "server/Server.h"

namespace kelvane {

class Accounts;
class Engine;
class Config;
class InputStream;

class ApiConnection {
 public:
  struct Reply {
    bool ok = false;                       // the final line was OK
    std::string text;                      // its text
    std::vector<ApiChannel::Line> lines;   // HINT/INFO lines before it
    std::optional<Refusal::Code> refusal;  // what the ERR line refused, when it is a refusal
  };

  /// Greets the virtual client of peer (an IPv4 text or "unknown");
  /// estimate gives a waiting connection's expected wait for its events.
  /// pending: the client's place among its log-ins that hold nothing
  /// (taken from idleLogIns, or none), held until the connection becomes a
  /// user (a session or a job); once it has neither again, it gives its
  /// user's place back for one of idleLogIns when one is free.
  ApiConnection(std::string peer, const Server::Services& services, ApiChannel::Estimate estimate,
                PeerAdmission::Ticket pending = {}, PeerAdmission* idleLogIns = nullptr);
  ~ApiConnection();
  ApiConnection(const ApiConnection&) = delete;
  ApiConnection& operator=(const ApiConnection&) = delete;

  /// The greeting's final reply: OK "connected", or why the connection is
  /// refused (too many connections, a configuration error).
  const Reply& greeting() const { return greeting_; }

  /// Runs one command line; body is the input of an upload (nullptr for
  /// none). nullopt while another command or a job runs.
  std::optional<Reply> run(const std::string& line, InputStream* body = nullptr);
  /// Runs op on the client session under the busy rule, past the gates
  /// every command of the handler passes first: the anonymous gate, and an
  /// open project recording ends (these operations are not recorded).
  /// A refusal or failure op throws goes to the caller; false while busy.
  /// refusedAtGate runs when the anonymous gate refuses (an upload skips
  /// its body there); allowedBeforeLogin passes the gate as the protocol's
  /// commands of a client not yet logged in do.
  bool withClient(const std::function<void(ClientSession&)>& op,
                  const std::function<void()>& refusedAtGate = {}, bool allowedBeforeLogin = false);
  /// Starts a job command on the job thread; false while busy.
  bool startJob(const std::string& kind, const std::string& line);
  /// Cancels the wait of the command or job in progress; false when none.
  bool cancel() { return channel_.cancel(); }
  /// True while a job runs.
  bool jobRunning() const;
  ApiChannel& channel() { return channel_; }

  /// The handler's connection number (as the status page shows it).
  int id() const { return id_; }
  /// What the handler's open session holds, for the page's quota display.
  struct SessionState {
    std::string user;  // the handler's user name
    bool loggedIn = false;
    bool open = false;  // a session is open
    std::string name;   // its directory name
    int files = 0;
    int tracks = 0;
    int sizeInKBytes = 0;
  };
  /// nullopt while busy.
  std::optional<SessionState> sessionState();
  /// Deletes one of the logged-in user's sessions from the spool, under the
  /// store's rules (not while open). Throws the refusal; false while busy.
  bool removeSession(const std::string& name);

  /// The protocol argument for text: every byte that could end or split
  /// the word escaped ("%XX", "%uXXXX"), as the handler decodes it.
  static std::string argument(const std::string& text);

 private:
  Reply runLocked(const std::string& line, InputStream* body) REQUIRES(mutex_);
  /// After a command or job: a log-in with no session left is no user.
  void stopCountingIfIdle() REQUIRES(mutex_);

  Engine& engine_;  // the store, for removing sessions
  const std::string peer_;
  PeerAdmission* const idleLogIns_;  // null: the slot is kept to the end
  ApiChannel channel_;
  std::unique_ptr<Server> server_;
  Reply greeting_;
  int id_ = 0;
  mutable Mutex mutex_;
  bool busy_ GUARDED_BY(mutex_) = false;
  bool jobRunning_ GUARDED_BY(mutex_) = false;
  std::thread job_;
};

}  // namespace kelvane
