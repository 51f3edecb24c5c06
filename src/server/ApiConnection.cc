#include "server/ApiConnection.h"

#include <thread>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/ThreadTop.h"
#include "base/TimeText.h"
#include "client/ConnectionCounters.h"
#include "client/Engine.h"
#include "client/History.h"
#include "config/Config.h"
#include "engine/ServiceQueue.h"
#include "net/InputStream.h"
#include "server/ArgumentCodec.h"
#include "store/Session.h"
#include "store/Store.h"
#include "store/StoreHelpers.h"

namespace kelvane {
namespace {

// A wait for a place among the store's sessions, as a request sees it: its
// places to go become lines of the answer, and the request's cancel ends it.
class RequestWaiter : public ServiceWaiter {
 public:
  RequestWaiter(int id, ApiChannel& channel, std::vector<ApiChannel::Line>& lines, std::atomic<int>& place)
      : id_(id), channel_(channel), lines_(lines), place_(place) {}
  ~RequestWaiter() override { place_ = 0; }
  int connectionId() const override { return id_; }
  // The answer gets the protocol's lines; the log-in's state shows the
  // place meanwhile, for a page that asks while the request waits.
  void sendRank(int places) override {
    lines_.push_back({"HINT", protocolText(QueueRank{places})});
    place_ = places;
  }
  bool burnsOffline() const override { return false; }
  bool inputWithin(std::chrono::milliseconds timeout) override {
    return channel_.cancelInput().available(static_cast<int>(timeout.count()));
  }
  void pause(std::chrono::milliseconds interval) override { std::this_thread::sleep_for(interval); }

 private:
  const int id_;
  ApiChannel& channel_;
  std::vector<ApiChannel::Line>& lines_;
  std::atomic<int>& place_;
};

}  // namespace

ApiConnection::ApiConnection(std::string peer, const ClientServices& services, ApiChannel::Estimate estimate,
                             PeerAdmission::Ticket pending, PeerAdmission* idleLogIns)
    : services_(services),
      peer_(std::move(peer)),
      idleLogIns_(idleLogIns),
      channel_(std::move(estimate)),
      client_({services.config, services.accounts, services.engine, services.logins, services.pam},
              services.connections.nextId.fetch_add(1), peer_),
      place_(services.connections),
      greeting_(Greeting::of(services.config)),
      id_(client_.id()) {
  Log::get().log(2, "ApiConnection started " + dateTimeText(client_.startTime()));
  // A log-in holds no socket: it becomes a user once it opens a session or
  // starts a job, and is greeted only while there is room.
  refused_ = greeting_.admit(place_, false);
  if (!refused_) place_.holdPending(std::move(pending));
  MutexLock lock(mutex_);
  publish(true);
}

ApiConnection::~ApiConnection() {
  // A job still waiting for a drive or a disc is cancelled; one that
  // writes ends as it would for a protocol client that went away.
  channel_.cancel();
  if (job_.joinable()) job_.join();
  MutexLock lock(mutex_);
  client_.end(services_.history);
  Log::get().log(2, "ApiConnection ended " + dateTimeText(time(nullptr)));
}

bool ApiConnection::enter() {
  if (busy_) return false;
  busy_ = true;
  publish(false);
  return true;
}

void ApiConnection::publish(bool fresh) {
  SessionState figures;
  if (fresh) figures = currentState();
  MutexLock shown(stateMutex_);
  if (fresh) {
    figures.job = shown_.job;
    shown_ = std::move(figures);
  }
  shown_.busy = busy_;
  shown_.jobRunning = jobRunning_;
}

void ApiConnection::stopCountingIfIdle() {
  if (!idleLogIns_ || !place_.held() || client_.session() || jobRunning_) return;
  // Only when a place among the idle log-ins is free: they stay bounded.
  if (std::optional<PeerAdmission::Ticket> ticket = idleLogIns_->admit(peer_))
    place_.giveBack(std::move(*ticket));
}

bool ApiConnection::withClient(const std::function<void(ClientSession&)>& op,
                               const std::function<void()>& refusedAtGate, bool allowedBeforeLogin) {
  return withRecording(
      [&](ClientSession& client) {
        if (client.recordsProject()) client.closeProject();
        op(client);
      },
      refusedAtGate, allowedBeforeLogin);
}

bool ApiConnection::withRecording(const std::function<void(ClientSession&)>& op,
                                  const std::function<void()>& refusedAtGate, bool allowedBeforeLogin) {
  MutexLock lock(mutex_);
  if (!enter()) return false;
  try {
    try {
      client_.requireUse(allowedBeforeLogin);
    } catch (const Refusal&) {
      if (refusedAtGate) refusedAtGate();
      throw;
    }
    op(client_);
  } catch (...) {
    busy_ = false;
    publish(true);
    stopCountingIfIdle();
    throw;
  }
  busy_ = false;
  publish(true);
  stopCountingIfIdle();
  return true;
}

bool ApiConnection::login(const std::string& user, const std::string& password) {
  // An API log-in counts once it works, not at its login; it is no longer
  // one of its address's pending log-ins.
  return withClient(
      [&](ClientSession& client) {
        if (client.login(user, password, [] {})) place_.dropPending();
      },
      {}, true);
}

bool ApiConnection::openSession(const std::optional<std::string>& name, bool isNew,
                                std::vector<ApiChannel::Line>& lines) {
  return withClient([&](ClientSession& client) {
    place_.require(services_.config);  // a session makes the log-in one of the users
    channel_.armCancel();
    struct Disarm {
      ApiChannel& channel;
      ~Disarm() { channel.disarmCancel(); }
    } disarm{channel_};
    Store& store = services_.engine.store();
    RequestWaiter waiter(id_, channel_, lines, sessionPlace_);
    client.openSession(name, isNew,
                       [&](int limit) { return waitForService(waiter, store.waitingList(), limit) != 0; });
    if (!isNew) {
      lines.push_back({"HINT", strprintf("files %d", client.session()->files())});
      lines.push_back({"HINT", strprintf("tracks %d", client.session()->tracks())});
    }
  });
}

bool ApiConnection::mkdir(const std::string& name, int mode, time_t mtime, const std::string& recorded,
                          std::string& text) {
  return withRecording([&](ClientSession& client) {
    // A project being recorded gets the request as the protocol's line, as
    // for a protocol client; the directory is made when it is loaded.
    if (client.recordsProject()) {
      client.recordProjectLine(recorded);
      text.clear();
      return;
    }
    client.mkdir(name, mode, mtime);
    text = "directory created";
  });
}

bool ApiConnection::startJob(BurnJob::Kind kind, const std::string& word, const std::string& line) {
  MutexLock lock(mutex_);
  if (!enter()) return false;
  jobRunning_ = true;
  {
    MutexLock shown(stateMutex_);
    shown_.job = word;
  }
  publish(true);                     // the client is not in use until the thread starts
  if (job_.joinable()) job_.join();  // the previous job's thread, long done
  channel_.armCancel();
  channel_.beginJob(word, id_);
  job_ = std::thread([this, kind, line] {
    runAtThreadTop([&] { runJob(kind, line); });
    channel_.disarmCancel();
    channel_.endJob();
    MutexLock done(mutex_);
    busy_ = false;
    jobRunning_ = false;
    publish(true);
    stopCountingIfIdle();
  });
  return true;
}

void ApiConnection::runJob(BurnJob::Kind kind, const std::string& line) {
  jobEnded_ = false;
  offline_ = false;
  try {
    client_.requireUse(false);
    if (client_.recordsProject()) client_.closeProject();
    const ClientServices& x = services_;
    BurnJob::runFor(*this, {x.config, x.accounts, x.history, x.engine, x.writers, x.readers}, client_, place_,
                    kind, line);
    if (!jobEnded_) succeeded("");
  } catch (const Refusal& r) {
    failed(r.message(), codeName(r.code()));
  } catch (const Exception& e) {
    failed(e.message(), nullptr);
  }
}

void ApiConnection::failed(const std::string& message, const char* code) {
  // A refusal as much as a failure: the job's end with its text.
  Log::get().log(1, "exception: " + message);
  // The daemon is stopping and ended the job's tools: that is no result of
  // the job's own; its page learns of the restart.
  if (services_.history.stopping()) jobEnded_ = true;
  if (!jobEnded_) {
    channel_.result(false, replyText(message), code);
    keepResult(false, replyText(message));
  }
  jobEnded_ = true;
}

void ApiConnection::info(const std::string& text) {
  if (!offline_ && text.find('\n') == std::string::npos) channel_.info(text);
}

void ApiConnection::hint(const std::string& text) {
  if (!offline_) channel_.hint(replyText(text));
}

void ApiConnection::report(const JobEvent& event) {
  if (!offline_) channel_.jobEvent(event);
}

void ApiConnection::succeeded(const std::string& text) {
  if (offline_ || jobEnded_) return;
  channel_.result(true, replyText(text));
  keepResult(true, replyText(text));
  jobEnded_ = true;
}

void ApiConnection::keepResult(bool ok, const std::string& text) {
  MutexLock lock(stateMutex_);
  results_.insert(results_.begin(), JobResult{shown_.job, ok, text, time(nullptr)});
  if (results_.size() > kMaxResults) results_.pop_back();
}

std::vector<ApiConnection::JobResult> ApiConnection::recentResults() const {
  MutexLock lock(stateMutex_);
  return results_;
}

void ApiConnection::goOffline(const std::string& text) {
  succeeded(text);
  offline_ = true;
}

bool ApiConnection::inputWithin(std::chrono::milliseconds timeout) {
  return channel_.cancelInput().available(static_cast<int>(timeout.count()));
}

bool ApiConnection::jobRunning() const {
  MutexLock lock(mutex_);
  return jobRunning_;
}

ApiConnection::SessionState ApiConnection::sessionState() const {
  // Never behind the request in progress (an upload, a wait for a place):
  // what the last one left, with what runs now.
  MutexLock shown(stateMutex_);
  SessionState state = shown_;
  state.sessionPlace = sessionPlace_;
  return state;
}

ApiConnection::SessionState ApiConnection::currentState() {
  SessionState state;
  state.user = client_.userName();
  state.loggedIn = client_.isLoggedIn();
  if (Session* session = client_.session()) {
    state.open = true;
    state.name = session->name();
    state.files = session->files();
    state.tracks = session->tracks();
    state.sizeInKBytes = session->sizeInKBytes();
  }
  return state;
}

bool ApiConnection::removeSession(const std::string& name) {
  MutexLock lock(mutex_);
  if (busy_) return false;
  client_.requireLogin();
  checkName(name);
  services_.engine.store().removeSession(client_.userName(), name);
  return true;
}

}  // namespace kelvane
