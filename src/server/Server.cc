#include "server/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/TimeText.h"
#include "client/ConnectionCounters.h"
#include "client/Greeting.h"
#include "config/Config.h"
#include "engine/ServiceQueue.h"
#include "net/InputStream.h"
#include "net/Socket.h"
#include "server/ArgumentCodec.h"
#include "server/ClientChannel.h"
#include "server/SocketChannel.h"
#include "store/Session.h"

namespace kelvane {

namespace {

// Waiting in a service queue as seen from one connection.
class ConnectionWaiter : public ServiceWaiter {
 public:
  explicit ConnectionWaiter(Server& server) : server_(server) {}
  int connectionId() const override { return server_.id(); }
  void sendRank(int places) override { server_.report(QueueRank{places}); }
  bool burnsOffline() const override { return server_.clientSession().options().burnOffline; }
  bool inputWithin(std::chrono::milliseconds timeout) override {
    return server_.input().available(static_cast<int>(timeout.count()));
  }
  void pause(std::chrono::milliseconds interval) override { std::this_thread::sleep_for(interval); }

 private:
  Server& server_;
};

}  // namespace

Server::Server(Socket& socket, const Services& services)
    : Server(std::make_unique<SocketChannel>(socket), nullptr, services) {}

Server::Server(ClientChannel& channel, const Services& services) : Server(nullptr, &channel, services) {}

Server::Server(std::unique_ptr<ClientChannel> own, ClientChannel* channel, const Services& services)
    : services_(services),
      ownChannel_(std::move(own)),
      channel_(ownChannel_ ? *ownChannel_ : *channel),
      client_({services.config, services.accounts, services.engine, services.logins, services.pam},
              services.connections.nextId.fetch_add(1), channel_.peerAddress()),
      place_(services.connections),
      logAllowance_(client_.id()) {
  Log::get().log(2, "Server::Server started " + dateTimeText(client_.startTime()));
  greet();
}

void Server::greet() {
  const Greeting greeting = Greeting::of(services_.config);
  for (const Greeting::Line& line : greeting.lines) toClient(line.keyword, line.text);
  ++openCommands_;
  if (std::optional<Refusal> refusal = greeting.admit(place_, greeting.anonymousUse)) {
    refuse(*refusal);
    quit_ = true;
    return;
  }
  sendOK("connected");
  // Without anonymous use a client that never logs in holds a place of its
  // address (not yet one of the users): it gets a bounded time for its
  // login (after it, no limit).
  if (!greeting.anonymousUse && greeting.loginTimeout > 0) {
    loginDeadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(greeting.loginTimeout);
    channel_.input().setDeadline(*loginDeadline_);
    client_.setLoginDeadline(*loginDeadline_);
  }
}

void Server::holdUntilLogin(PeerAdmission::Ticket ticket) {
  if (!quit_) place_.holdPending(std::move(ticket));
}

void Server::loggedIn() {
  if (loginDeadline_) channel_.input().clearDeadline();
  loginDeadline_.reset();
  place_.dropPending();
}

Server::~Server() {
  // The channel is closed here and nowhere else (a socket lets go of its
  // descriptor).
  channel_.close();
  client_.end(services_.history);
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
    logAllowance_.log(1, "exception: " + r.message(), client_.loginDue());
  } catch (const Exception& e) {
    sendFinal("ERR", e.message());
    logAllowance_.log(1, "exception: " + e.message(), client_.loginDue());
  }
}

void Server::sendFinal(const char* keyword, const std::string& text) {
  if (silent_) return;
  if (openCommands_ == 0) {
    Log::get().info("error: openCommands = 0");
    return;
  }
  channel_.sendLine(keyword, replyText(text));
  --openCommands_;
}

void Server::sendOK(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vstrprintf(fmt, args);
  va_end(args);
  sendFinal("OK", text);
}

void Server::refuse(const Refusal& refusal) {
  if (!silent_) channel_.refused(refusal.code());
  sendFinal("ERR", refusal.message());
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
  // Drops the whole text, where the format overload would send the part before the newline.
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
  // Needs the qualifier: the member of the same name hides the free function.
  return kelvane::waitForService(waiter, queue, limit, kServicePoll);
}

bool Server::inputWithin(std::chrono::milliseconds timeout) {
  return channel_.input().available(static_cast<int>(timeout.count()));
}

InputStream& Server::input() { return channel_.input(); }

void Server::showToolLines(bool cdrecord, bool mkisofs) {
  showCdrecord_ = showCdrecord_ || cdrecord;
  showMkisofs_ = showMkisofs_ || mkisofs;
}

}  // namespace kelvane
