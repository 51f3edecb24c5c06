#include "server/ConnectionSecurity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/PrintWriter.h"
#include "net/InputStream.h"
#include "net/Socket.h"
#include "net/TLSSession.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"

namespace kelvane {
namespace {

// The address the peer dialled, for a redirect without a Host header.
std::string localAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  char text[INET6_ADDRSTRLEN] = "";
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "localhost";
  if (addr.ss_family == AF_INET &&
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text))
    return text;
  if (addr.ss_family == AF_INET6 &&
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text))
    return std::string("[") + text + "]";
  return "localhost";
}

// What a protocol client that connects without TLS to a server that refuses
// plain connections reads; kelvane-burn recognises it.
constexpr const char* kNeedsTLS = "ERR this server needs TLS\n";

}  // namespace

void ConnectionSecurity::configure(const std::string& certificateFile, const std::string& keyFile,
                                   bool plainRefused, int port, const std::string& group) {
  certificateFile_ = certificateFile;
  keyFile_ = keyFile;
  group_ = group;
  plainRefused_ = plainRefused;
  port_ = port;
  if (certificateFile.empty() || keyFile.empty()) return;  // the check names what is missing
  TLSContext::Key key = TLSContext::readKey(keyFile);
  std::shared_ptr<const TLSContext> context = TLSContext::forServer(certificateFile, key.get());
  MutexLock guard(mutex_);
  key_ = std::move(key);
  context_ = std::move(context);
}

void ConnectionSecurity::takeOver(ConnectionSecurity& from) {
  // One lock at a time: never two of these are held together.
  std::shared_ptr<const TLSContext> context;
  TLSContext::Key key;
  {
    MutexLock lock(from.mutex_);
    context = std::move(from.context_);
    key = std::move(from.key_);
  }
  {
    MutexLock lock(mutex_);
    context_ = std::move(context);
    key_ = std::move(key);
  }
  certificateFile_ = std::move(from.certificateFile_);
  keyFile_ = std::move(from.keyFile_);
  group_ = std::move(from.group_);
  plainRefused_ = std::exchange(from.plainRefused_, false);
  port_ = from.port_;
}

std::string ConnectionSecurity::renew() {
  if (!offersTLS()) return std::string();
  // After the start the daemon is no longer root: a key only root may read
  // stays as read then (a renewal that kept its key); one the group may read
  // is read again (a renewal with a new key).
  // What the start refuses a renewal refuses too: a key that everybody may
  // read is no longer a secret, whatever key the server holds.
  TLSContext::checkKeyFile(keyFile_, group_);
  TLSContext::Key fresh;
  if (::access(keyFile_.c_str(), R_OK) == 0) fresh = TLSContext::readKey(keyFile_);
  MutexLock guard(mutex_);
  std::shared_ptr<const TLSContext> context =
      TLSContext::forServer(certificateFile_, fresh ? fresh.get() : key_.get());
  if (fresh) key_ = std::move(fresh);
  context_ = std::move(context);
  return context_->description();
}

bool ConnectionSecurity::offersTLS() const {
  MutexLock guard(mutex_);
  return context_ != nullptr;
}

std::shared_ptr<const TLSContext> ConnectionSecurity::context() const {
  MutexLock guard(mutex_);
  return context_;
}

bool ConnectionSecurity::opensTLS(InputStream& in) {
  // The first wait may have seen the descriptor readable without reading:
  // peek reads what is there (it does not wait, the byte has come).
  return in.peek() == kHandshakeRecord;
}

bool ConnectionSecurity::startTLS(Socket& socket, std::chrono::steady_clock::time_point deadline) const {
  std::shared_ptr<const TLSContext> tls = context();
  if (!tls) return false;
  std::unique_ptr<TLSSession> session =
      TLSSession::accept(socket.getDescriptor(), std::move(tls), socket.getInputStream().takeBuffered());
  TLSSession* running = session.get();
  socket.setChannel(std::move(session));
  try {
    running->handshake(deadline);
  } catch (const Exception& e) {
    Log::get().log(2, "TLS: " + socket.getPeerName() + ": " + e.message());
    // A peer that failed its handshake gets no graceful close either.
    socket.setDrainWait(std::chrono::milliseconds(0));
    return false;
  }
  Log::get().info("TLS: " + socket.getPeerName() + ": " + running->description());
  return true;
}

void ConnectionSecurity::refusePlain(Socket& socket, bool spoke) const {
  Log::get().log(2, "TLS: " + socket.getPeerName() + ": plain connection refused");
  if (!spoke) {
    socket.sendAll(kNeedsTLS);
    return;
  }
  InputStream& in = socket.getInputStream();
  in.setDeadline(std::chrono::steady_clock::now() + HTTPServer::kRequestWait);
  HTTPRequest request(in);
  in.clearDeadline();
  if (strcasecmp(request.method().c_str(), "KLVP") == 0) {
    socket.sendAll(kNeedsTLS);
    return;
  }
  const std::string host = request.host().empty() ? localAddress(socket.getDescriptor()) : request.host();
  // Other methods carry no page to come back to: the start page then.
  const std::string uri = request.isGetOrHead() ? request.uri() : "/";
  HTTPResponse response = HTTPResponse::redirect("https://" + host + ":" + std::to_string(port_) + uri);
  PrintWriter out = PrintWriter::borrowing(socket.getDescriptor());
  out.setClosedAfter(true);
  response.send(out);
}

}  // namespace kelvane
