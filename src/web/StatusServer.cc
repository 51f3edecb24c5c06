#include "web/StatusServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <exception>
#include <memory>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/PrintWriter.h"
#include "base/SharedMutex.h"
#include "config/Config.h"
#include "net/ConnectionPool.h"
#include "net/ServerSocket.h"
#include "net/Socket.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"

namespace kelvane {
namespace {

constexpr const char* kCategory = "StatusServer";

// The local address of a connection, as the browser dialled it.
std::string localAddress(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  char text[INET_ADDRSTRLEN] = "";
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
      !inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text))
    return "localhost";
  return text;
}

}  // namespace

StatusServer::StatusServer(const Config& config, std::chrono::milliseconds requestWait, std::string scheme)
    : config_(config), requestWait_(requestWait), scheme_(std::move(scheme)) {}

std::string StatusServer::mainAddress(const std::string& host, const std::string& localAddress, int portNo,
                                      const std::string& scheme) {
  // "http://:12411" would lead nowhere: a request without Host goes to the
  // address it came in on.
  return scheme + "://" + (host.empty() ? localAddress : host) + ":" + std::to_string(portNo);
}

void StatusServer::run() {
  Log::get().debug(kCategory, "started");
  // Served like the main port: each browser on a thread of its own, so a
  // silent one delays nobody else's redirect.
  ConnectionPool pool(std::make_unique<ServerSocket>(config_.statusPortNo),
                      [this](std::unique_ptr<Socket> socket) { serveOne(std::move(socket)); });
  pool.start();
  Log::get().log(1, "StatusServer: " + pool.waitForFailure().message());
}

void StatusServer::serveOne(std::unique_ptr<Socket> socket) const {
  const int n = ++requests_;
  Log::get().debug(kCategory, "Status-Request " + std::to_string(n) + " accepted");
  try {
    serve(*socket);
  } catch (const Exception& e) {
    Log::get().debug(kCategory, "Exception: " + e.message());
    // Nothing was answered, so there is nothing to close gracefully for.
    socket->setDrainWait(std::chrono::milliseconds(0));
  } catch (const std::exception& e) {
    Log::get().debug(kCategory, std::string("Exception: ") + e.what());
    socket->setDrainWait(std::chrono::milliseconds(0));
  }
  socket.reset();
  Log::get().debug(kCategory, "Status-Request " + std::to_string(n) + " terminated");
}

void StatusServer::serve(Socket& socket) const {
  InputStream& in = socket.getInputStream();
  in.setDeadline(std::chrono::steady_clock::now() + requestWait_);
  HTTPRequest request(in);
  int port;
  {
    // A status page's re-check may be rewriting the configuration.
    ReaderLock reading(config_.reloadMutex());
    port = config_.active(Items::portNo);
  }
  HTTPResponse response = HTTPResponse::redirect(
      mainAddress(request.host(), localAddress(socket.getDescriptor()), port, scheme_));
  PrintWriter out = PrintWriter::borrowing(socket.getDescriptor());
  out.setClosedAfter(true);  // the connection ends with this answer
  response.send(out);
}

}  // namespace kelvane
