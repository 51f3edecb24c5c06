// ApiService: the job API under "/api/" on the main port. It keeps the
// log-in tokens (each owning an ApiConnection, the client whose
// ClientSession the requests call, its login slowed down per address by
// the daemon's one LoginThrottle), refuses cross-site requests, reads the
// JSON of requests, and turns the operations' results and refusals into
// JSON answers and a job's typed events into Server-Sent Events. Made once
// at start-up and shared by all connection threads; a sweeper thread drops
// tokens idle for too long. The token table guards itself; the service has
// no other mutable state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "net/HostNames.h"
#include "net/PeerAdmission.h"
#include "net/TrustedProxies.h"
#include "server/ApiConnection.h"
#include "web/Status.h"
#include "web/TokenTable.h"

namespace kelvane {

class Config;
class HTTPRequest;
class HTTPResponse;
class LoginThrottle;
class Socket;

class ApiService {
 public:
  using Clock = std::chrono::steady_clock;
  /// Largest JSON request body.
  static constexpr int64_t kMaxJsonBody = 65536;
  /// How long an upload body may stall before the upload fails.
  static constexpr std::chrono::milliseconds kBodyIdle{30000};
  /// How often the sweeper looks for idle tokens.
  static constexpr std::chrono::milliseconds kSweepInterval{5000};

  /// The daemon's per-client bounds the API keeps (each outlives the
  /// service).
  struct Limits {
    /// Log-ins that are not yet users (no session, no job) hold a place of
    /// their client here, as connections that have not logged in hold one
    /// among the pending connections.
    PeerAdmission& pending;
    PeerAdmission& eventStreams;
    /// Who a request comes from behind a reverse proxy.
    const TrustedProxies& proxies;
    /// Failed log-ins per address (the protocol's too): when to try again.
    LoginThrottle& logins;
  };

  /// What the log-ins' connections work with (each outlives the service);
  /// idle: how long a token lives without a request.
  /// status: the daemon's status figures, for the queue estimates.
  ApiService(const ClientServices& services, Status& status, const Limits& limits,
             Clock::duration idle = TokenTable<ApiConnection>::kIdle);
  /// Stops the sweeper and ends every log-in's connection.
  ~ApiService();
  ApiService(const ApiService&) = delete;
  ApiService& operator=(const ApiService&) = delete;

  /// Answers one request; true when the connection may carry another.
  /// strictTransport: the answers tell the browser to use https only.
  /// mayKeep false: the answer ends the connection (it may not be kept).
  bool handle(HTTPRequest& request, Socket& socket, bool strictTransport = false, bool mayKeep = true);

  /// The client a request comes from: the socket's peer, or behind a
  /// trusted proxy the client it names. Every per-address limit of the API
  /// (log-in throttle, registrations, pending log-ins, kept connections,
  /// event streams) is counted by it.
  std::string clientAddress(const HTTPRequest& request, Socket& socket) const;

  /// The HTTP status of a refusal: every code has one (the switch names
  /// them all; a new code without one stops the build).
  static int httpStatus(Refusal::Code code);

 private:
  struct Exchange;
  void route(Exchange& x);
  void login(Exchange& x);
  /// "newAccount" on a connection of its own: the password goes by mail.
  void registerAccount(Exchange& x);
  /// A client's connection for a log-in, greeted and told who it is; null
  /// once the refusal is answered.
  std::shared_ptr<ApiConnection> openConnection(Exchange& x);
  void logout(Exchange& x);
  void info(Exchange& x);
  void sessionState(Exchange& x, ApiConnection& connection);
  /// "My recent burns": an account's from the history, else the log-in's.
  void recentJobs(Exchange& x, ApiConnection& connection);
  /// What an operation on the client adds to its answer: the lines a
  /// protocol client would read before the OK, and the OK's text.
  struct Said {
    std::vector<ApiChannel::Line> lines;
    std::string text;
  };
  /// Runs op on the connection's client and answers: 409 while busy, a
  /// refusal with its status, a failure with 400, else okStatus with what
  /// op said. False when busy (op did not run).
  bool clientCommand(Exchange& x, ApiConnection& connection,
                     const std::function<void(ClientSession&, Said&)>& op, int okStatus = 200,
                     const std::function<void()>& refusedAtGate = {});
  /// Answers what op did on the connection (ran: false while busy) as
  /// clientCommand does; op throws the refusal or failure.
  bool answer(Exchange& x, const std::function<bool(Said&)>& op, int okStatus);
  void options(Exchange& x, ApiConnection& connection);
  /// GET or POST /api/cdtext: the open session's CD-TEXT, set member by member.
  void cdText(Exchange& x, ApiConnection& connection);
  void startJob(Exchange& x, ApiConnection& connection, BurnJob::Kind kind, const std::string& word,
                const std::string& line);
  void events(Exchange& x, ApiConnection& connection, const std::string& token);
  void removeSession(Exchange& x, ApiConnection& connection, const std::string& name);
  /// The requests for running the queue (/api/jobs, /api/stored, /api/writers);
  /// false when the path is none of them.
  bool administration(Exchange& x, ApiConnection& connection);
  void sweepLoop();

  const ClientServices services_;
  const time_t started_ = ::time(nullptr);
  Status& status_;
  const Config& config_;
  const HostNames hostNames_;  // the names a request's Host may give
  TokenTable<ApiConnection> tokens_;
  const Limits limits_;
  /// Event streams of one log-in, by token.
  PeerAdmission streamsPerLogin_;

  Mutex sweepMutex_;
  std::condition_variable_any sweepWake_;
  bool stopping_ GUARDED_BY(sweepMutex_) = false;
  std::thread sweeper_;
};

}  // namespace kelvane
