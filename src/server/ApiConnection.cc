#include "server/ApiConnection.h"

#include <cmath>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/ThreadTop.h"
#include "client/Engine.h"
#include "config/Config.h"
#include "server/ArgumentCodec.h"
#include "server/Server.h"
#include "store/Session.h"
#include "store/Store.h"
#include "store/StoreHelpers.h"

namespace kelvane {
namespace {

ApiConnection::Reply replyOf(std::vector<ApiChannel::Line> lines, std::optional<Refusal::Code> refusal) {
  ApiConnection::Reply reply;
  reply.refusal = refusal;
  for (ApiChannel::Line& line : lines) {
    if (line.keyword == "OK" || line.keyword == "ERR") {
      reply.ok = line.keyword == "OK";
      reply.text = std::move(line.text);
    } else {
      reply.lines.push_back(std::move(line));
    }
  }
  return reply;
}

}  // namespace

ApiConnection::ApiConnection(std::string peer, const Server::Services& services,
                             ApiChannel::Estimate estimate, PeerAdmission::Ticket pending,
                             PeerAdmission* idleLogIns)
    : engine_(services.engine),
      peer_(peer),
      idleLogIns_(idleLogIns),
      channel_(std::move(peer), std::move(estimate)) {
  MutexLock lock(mutex_);
  channel_.beginCommand(nullptr);
  server_ = std::make_unique<Server>(channel_, services);
  server_->useByteNames();
  std::vector<ApiChannel::Line> lines = channel_.endCommand();
  greeting_ = replyOf(std::move(lines), channel_.refusal());
  server_->holdUntilLogin(std::move(pending));
  id_ = server_->id();
}

ApiConnection::~ApiConnection() {
  // A job still waiting for a drive or a disc is cancelled; one that
  // writes ends as it would for a protocol client that went away.
  channel_.cancel();
  if (job_.joinable()) job_.join();
  MutexLock lock(mutex_);
  server_.reset();
}

std::string ApiConnection::argument(const std::string& text) {
  // The connection takes names as the bytes of their UTF-8 form
  // (useByteNames), which escapeBytes writes; an empty word would vanish
  // from the line.
  return text.empty() ? "%00" : escapeBytes(text);
}

ApiConnection::Reply ApiConnection::runLocked(const std::string& line, InputStream* body) {
  channel_.beginCommand(body);
  server_->process(line);
  std::vector<ApiChannel::Line> lines = channel_.endCommand();
  Reply reply = replyOf(std::move(lines), channel_.refusal());
  stopCountingIfIdle();
  return reply;
}

void ApiConnection::stopCountingIfIdle() {
  if (!idleLogIns_ || !server_->holdsSlot() || server_->session() || jobRunning_) return;
  // Only when a place among the idle log-ins is free: they stay bounded.
  if (std::optional<PeerAdmission::Ticket> ticket = idleLogIns_->admit(peer_))
    server_->giveBackSlot(std::move(*ticket));
}

std::optional<ApiConnection::Reply> ApiConnection::run(const std::string& line, InputStream* body) {
  MutexLock lock(mutex_);
  if (busy_) return std::nullopt;
  busy_ = true;
  Reply reply;
  try {
    reply = runLocked(line, body);
  } catch (...) {
    busy_ = false;
    throw;
  }
  busy_ = false;
  return reply;
}

bool ApiConnection::withClient(const std::function<void(ClientSession&)>& op,
                               const std::function<void()>& refusedAtGate, bool allowedBeforeLogin) {
  MutexLock lock(mutex_);
  if (busy_) return false;
  busy_ = true;
  try {
    ClientSession& client = server_->clientSession();
    try {
      client.requireUse(allowedBeforeLogin);
    } catch (const Refusal&) {
      if (refusedAtGate) refusedAtGate();
      throw;
    }
    if (client.recordsProject()) client.closeProject();
    op(client);
  } catch (...) {
    busy_ = false;
    stopCountingIfIdle();
    throw;
  }
  busy_ = false;
  stopCountingIfIdle();
  return true;
}

bool ApiConnection::startJob(const std::string& kind, const std::string& line) {
  MutexLock lock(mutex_);
  if (busy_) return false;
  busy_ = true;
  jobRunning_ = true;
  if (job_.joinable()) job_.join();  // the previous job's thread, long done
  channel_.beginJob(kind, id_);
  job_ = std::thread([this, line] {
    runAtThreadTop([&] {
      channel_.beginCommand(nullptr);
      server_->process(line);
      channel_.endCommand();
    });
    channel_.endJob();
    MutexLock done(mutex_);
    busy_ = false;
    jobRunning_ = false;
    stopCountingIfIdle();
  });
  return true;
}

bool ApiConnection::jobRunning() const {
  MutexLock lock(mutex_);
  return jobRunning_;
}

std::optional<ApiConnection::SessionState> ApiConnection::sessionState() {
  MutexLock lock(mutex_);
  if (busy_) return std::nullopt;
  SessionState state;
  state.user = server_->clientSession().userName();
  state.loggedIn = server_->clientSession().isLoggedIn();
  if (Session* session = server_->session()) {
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
  server_->clientSession().requireLogin();
  checkName(name);
  engine_.store().removeSession(server_->clientSession().userName(), name);
  return true;
}

}  // namespace kelvane
