#include "server/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/TimeText.h"
#include "base/UniqueFd.h"
#include "base/Version.h"
#include "client/Accounts.h"
#include "config/Config.h"
#include "engine/ServiceQueue.h"
#include "net/InputStream.h"
#include "net/Socket.h"
#include "server/ArgumentCodec.h"
#include "server/ClientChannel.h"
#include "server/ConnectionCounters.h"
#include "server/SocketChannel.h"
#include "store/Session.h"
#include "web/LoginThrottle.h"

namespace kelvane {

namespace {

// Waiting in a service queue as seen from one connection.
class ConnectionWaiter : public ServiceWaiter {
 public:
  explicit ConnectionWaiter(Server& server) : server_(server) {}
  int connectionId() const override { return server_.id(); }
  void sendRank(int places) override { server_.report(QueueRank{places}); }
  bool burnsOffline() const override { return server_.options().burnOffline; }
  bool inputWithin(std::chrono::milliseconds timeout) override { return server_.inputWithin(timeout); }
  void pause(std::chrono::milliseconds interval) override { std::this_thread::sleep_for(interval); }

 private:
  Server& server_;
};

std::string cutAtNewline(std::string text) {
  size_t nl = text.find('\n');
  if (nl != std::string::npos) text.erase(nl);
  return text;
}

}  // namespace

std::string Server::replyText(std::string text) {
  return cutAtNewline(truncated(std::move(text), kMaxReply));
}

Server::Server(Socket& socket, const Services& services)
    : Server(std::make_unique<SocketChannel>(socket), nullptr, services) {}

Server::Server(ClientChannel& channel, const Services& services) : Server(nullptr, &channel, services) {}

Server::Server(std::unique_ptr<ClientChannel> own, ClientChannel* channel, const Services& services)
    : config_(services.config),
      accounts_(services.accounts),
      history_(services.history),
      engine_(services.engine),
      writers_(services.writers),
      readers_(services.readers),
      connections_(services.connections),
      loginThrottle_(services.loginThrottle),
      ownChannel_(std::move(own)),
      channel_(ownChannel_ ? *ownChannel_ : *channel),
      client_({config_, accounts_, engine_, loginThrottle_}, connections_.nextId.fetch_add(1),
              channel_.peerAddress()) {
  Log::get().log(2, "Server::Server started " + dateTimeText(client_.startTime()));
  greet();
}

void Server::greet() {
  // While a configuration error stands, a status page's re-check may be
  // rewriting the configuration: what the greeting needs is read under the
  // reload lock and sent after it (a slow client must not hold the lock).
  std::vector<std::pair<const char*, std::string>> lines;
  bool configurationError;
  int port;
  int maxOpenConnections;
  bool anonymousUse;
  int loginTimeout;
  {
    std::shared_lock<std::shared_mutex> reading(config_.reloadMutex());
    const Config& config = config_;
    auto hint = [&](std::string text) { lines.emplace_back("HINT", std::move(text)); };
    lines.emplace_back("INFO", std::string(kProductName) + " " + kVersion);
    if (config.anonymousUse) hint("anonymousUse");
    if (config.active(Items::audioCDSupport)) hint("audioCDSupport");
    if (config.active(Items::cdrdao)) hint("cdrdao");
    if (config.copySupport && !config.readers.empty()) hint("copySupport");
    hint(strprintf("defaultSpeed %d", config.defaultSpeed));
    if (config.active(Items::DVDSupport)) hint("DVDplusRWSupport");
    if (config.maxCopies > 1) hint(strprintf("maxCopies %d", config.maxCopies));
    hint(strprintf("maxSpeed %d", config.maxSpeed));
    if (config.MP3decoding) hint("mp3");
    if (config.active(Items::overburnSupport)) hint("overburnSupport");
    if (config.verify) hint("verify");

    if (UniqueFile greeting = openFile(config.greetingFile(), "re")) {
      char piece[kMaxLine + 1];
      while (fgets(piece, sizeof piece, greeting.get())) {
        piece[strcspn(piece, "\n")] = '\0';
        lines.emplace_back("INFO", std::string(piece));
      }
    }
    configurationError = config.firstError().has_value();
    port = config.active(Items::portNo);
    maxOpenConnections = config.maxOpenConnections;
    anonymousUse = config.anonymousUse;
    loginTimeout = config.loginTimeout;
  }
  for (auto& [keyword, text] : lines) toClient(keyword, std::move(text));

  ++openCommands_;
  if (configurationError) {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    refuse(Refusal::configurationError(host, port));
    quit_ = true;
  } else if (std::optional<int> full =
                 claimSlot(maxOpenConnections, anonymousUse && !channel_.countsOnceItWorks())) {
    // Without room no client is greeted, whenever it would count.
    refuse(Refusal::maximumUsers(*full));
    quit_ = true;
  } else {
    sendOK("connected");
    // Without anonymous use a client that never logs in holds a place of
    // its address (not yet one of the users): it gets a bounded time for
    // its login (after it, no limit).
    if (!anonymousUse && loginTimeout > 0) {
      loginDeadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(loginTimeout);
      channel_.input().setDeadline(*loginDeadline_);
    }
  }
}

std::optional<int> Server::claimSlot(int maxOpenConnections, bool take) {
  int open = connections_.open.load();
  for (;;) {
    if (open >= maxOpenConnections) return open;
    if (!take) return std::nullopt;
    if (connections_.open.compare_exchange_weak(open, open + 1)) {
      holdsSlot_ = true;
      admission_.reset();  // a user now, no longer pending
      return std::nullopt;
    }
  }
}

void Server::requireSlot() {
  if (holdsSlot_) return;
  int maxOpenConnections;
  {
    std::shared_lock<std::shared_mutex> reading(config_.reloadMutex());
    maxOpenConnections = config_.maxOpenConnections;
  }
  if (std::optional<int> full = claimSlot(maxOpenConnections, true)) throw Refusal::maximumUsers(*full);
}

void Server::giveBackSlot(PeerAdmission::Ticket ticket) {
  if (!holdsSlot_) return;
  holdsSlot_ = false;
  --connections_.open;
  admission_ = std::move(ticket);
}

void Server::holdUntilLogin(PeerAdmission::Ticket ticket) {
  if (!quit_ && !holdsSlot_) admission_ = std::move(ticket);
}

void Server::loggedIn() {
  if (loginDeadline_) channel_.input().clearDeadline();
  loginDeadline_.reset();
  admission_.reset();
}

Server::~Server() {
  // The channel is closed here and nowhere else (a socket lets go of its
  // descriptor).
  channel_.close();
  try {
    recordConnection();
  } catch (const Exception& e) {
    Log::get().log(1, "Exception: " + e.message());
  }
  try {
    client_.endSessions();
  } catch (const Exception& e) {
    Log::get().log(1, "Exception: " + e.message());
  }
  client_.closeProject();
  if (holdsSlot_) --connections_.open;
  Log::get().log(2, "Server::~Server terminated " + dateTimeText(time(nullptr)));
}

void Server::run() {
  while (!quit_) readCommand();
}

void Server::readCommand() {
  std::string line;
  bool ended = false;
  while (line.size() < kMaxLine) {
    int c = channel_.input().read();
    if (c < 0) {
      ended = true;
      break;
    }
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  if (ended && line.empty()) {
    if (loginDeadline_ && std::chrono::steady_clock::now() >= *loginDeadline_)
      Log::get().log(2, "no login in time: connection closed");
    Log::get().info("fgets(..., inStream) == NULL");
    quit_ = true;
    return;
  }
  line.erase(std::min(line.find_first_of(std::string("\n\r\0", 3)), line.size()));
  for (char c : line) {
    if (c >= 1 && c <= 31) {
      ++openCommands_;
      refuse(Refusal(Refusal::Code::kControlCharacters));
      quit_ = true;
      return;
    }
  }
  process(line);
}

void Server::process(const std::string& line) {
  try {
    dispatch(line);
  } catch (const Refusal& r) {
    refuse(r);
    logText(1, "exception: " + r.message());
  } catch (const Exception& e) {
    sendERR("%s", e.message().c_str());
    logText(1, "exception: " + e.message());
  }
}

void Server::logText(int level, const std::string& text) {
  Log& log = Log::get();
  if (log.level() < level) return;
  // A peer may send lines as fast as it likes, each one refused and logged,
  // and before any login where anonymous use is on: every connection has an
  // allowance of log text. It grows back with time, except before a login
  // that is needed (then the client has nothing to do but log in).
  const auto now = std::chrono::steady_clock::now();
  const bool loginDue = client_.loginDue();
  if (!loginDue) {
    const double seconds = std::chrono::duration<double>(now - logRefilled_).count();
    logAllowance_ = std::min<double>(kLogAllowance, logAllowance_ + seconds * kLogRefillPerSecond);
  }
  logRefilled_ = now;
  const std::string line = text.size() > kMaxLoggedLine ? text.substr(0, kMaxLoggedLine) + "..." : text;
  const double cost = static_cast<double>(line.size() + 1);
  if (logAllowance_ < cost) {
    if (droppedLogLines_++ == 0) {
      log.log(1, "connection " + std::to_string(id()) +
                     (loginDue ? ": no more lines logged until it logs in"
                               : ": too many lines; no more logged for a while"));
    }
    return;
  }
  logAllowance_ -= cost;
  if (droppedLogLines_ > 0) {
    log.log(1, "connection " + std::to_string(id()) + ": " + std::to_string(droppedLogLines_) +
                   " lines not logged");
    droppedLogLines_ = 0;
  }
  log.log(level, line);
}

void Server::sendFinal(const char* keyword, const char* fmt, va_list args) {
  if (silent_) return;
  if (openCommands_ == 0) {
    Log::get().info("error: openCommands = 0");
    return;
  }
  channel_.sendLine(keyword, replyText(vstrprintf(fmt, args)));
  --openCommands_;
}

void Server::sendOK(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  sendFinal("OK", fmt, args);
  va_end(args);
}

void Server::refuse(const Refusal& refusal) {
  if (!silent_) channel_.refused(refusal.code());
  sendERR("%s", refusal.message().c_str());
}

void Server::sendERR(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  sendFinal("ERR", fmt, args);
  va_end(args);
}

void Server::toClient(const char* keyword, const char* fmt, ...) {
  if (silent_) return;
  if (strcmp(keyword, "CDRECORD") == 0 && !showCdrecord_) return;
  if (strcmp(keyword, "MKISOFS") == 0 && !showMkisofs_) return;
  va_list args;
  va_start(args, fmt);
  std::string text = vstrprintf(fmt, args);
  va_end(args);
  channel_.sendLine(keyword, replyText(std::move(text)));
}

void Server::toClient(const char* keyword, std::string text) {
  if (silent_) return;
  if (strcmp(keyword, "CDRECORD") == 0 && !showCdrecord_) return;
  if (strcmp(keyword, "MKISOFS") == 0 && !showMkisofs_) return;
  if (text.find('\n') != std::string::npos) {
    Log::get().log(1, "Server::toClient: str contains \n");
    return;
  }
  channel_.sendLine(keyword, text);
}

void Server::report(const JobEvent& event) {
  if (silent_) return;
  channel_.jobEvent(event);
}

int Server::waitForService(ServiceQueue& queue, int limit) {
  ConnectionWaiter waiter(*this);
  return kelvane::waitForService(waiter, queue, limit, kServicePoll);
}

bool Server::inputWithin(std::chrono::milliseconds timeout) {
  return channel_.input().available(static_cast<int>(timeout.count()));
}

InputStream& Server::input() { return channel_.input(); }

std::string Server::listedName(const std::string& name) const {
  return byteNames_ ? escapeBytes(name) : escapeName(name);
}

std::string Server::shownName(const std::string& name) const { return byteNames_ ? name : escapeName(name); }

}  // namespace kelvane
