#include "server/ConnectionThread.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <string>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/ThreadTop.h"
#include "net/InputStream.h"
#include "server/ConnectionSecurity.h"
#include "server/DaemonServices.h"
#include "server/ProtocolRequest.h"
#include "server/Server.h"

namespace kelvane {
namespace {

// A refused peer has this long to show whether it is a browser (it speaks)
// or a protocol client (it waits), so that it gets its refusal in words it
// reads; only so many wait at once, the others are answered at once.
constexpr int kRefusalWaitMs = 1000;
constexpr int kMaxWaitingRefusals = 16;

// Without waiting: a refused peer that reads nothing must not hold the
// thread.
void sendNow(int fd, const std::string& text) {
  (void)!::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Refuses an accepted connection with why, as an HTTP 503 to a peer that
// speaks first and as the protocol's final "ERR" line to one that waits
// (or sends "KLVP"), and closes it at once.
void refuse(Socket& socket, std::atomic<int>& waiting, const std::string& why) {
  InputStream& in = socket.getInputStream();
  bool spoke = false;
  if (++waiting <= kMaxWaitingRefusals) spoke = in.available(kRefusalWaitMs);
  --waiting;
  const int first = spoke ? in.peek() : -1;
  if (first == 0x16) {
    // A TLS handshake: no plain text reaches it.
  } else if (spoke && first != 'K' && first != 'k') {
    const std::string body = why + "\n";
    sendNow(socket.getDescriptor(),
            "HTTP/1.0 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 10\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  } else {
    sendNow(socket.getDescriptor(), "ERR " + why + "\n");
  }
  socket.setDrainWait(std::chrono::milliseconds(0));
}

}  // namespace

void ConnectionThread::serveProtocol(Socket& socket, DaemonServices& services, PeerAdmission::Ticket ticket) {
  // The handler closes the descriptor itself when the connection ends and
  // releases it from the socket, so it is never closed twice.
  Server server(socket, services.protocol());
  server.holdUntilLogin(std::move(ticket));
  server.run();
}

void ConnectionThread::serve(std::unique_ptr<Socket> socket, DaemonServices& services) {
  const ConnectionSecurity& security = services.security;
  runAtThreadTop([&] {
    // What is left of the descriptors is for the clients already served.
    if (services.descriptors.reachedBy(socket->getDescriptor())) {
      Log::get().log(2, "descriptors running out: connection from " + socket->getPeerName() + " refused");
      refuse(*socket, services.refusing, "the server is busy; try again later");
      return;
    }
    // A reverse proxy carries the connections of all its clients: its
    // requests are counted by the clients they name (the job API), not here.
    std::optional<PeerAdmission::Ticket> ticket =
        services.proxies.trusts(socket->getPeerName())
            ? std::optional<PeerAdmission::Ticket>(PeerAdmission::Ticket())
            : services.admission.admit(socket->getPeerName());
    if (!ticket) {
      Log::get().log(2, "too many connections waiting from " + socket->getPeerName());
      refuse(*socket, services.refusing, "too many connections from this address; try again later");
      return;
    }
    const auto firstByteDeadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kFirstByteWaitMs);
    bool spoke = socket->getInputStream().available(kFirstByteWaitMs);
    bool goOn = true;  // false: refused, or the handshake failed
    if (spoke && security.offersTLS() && ConnectionSecurity::opensTLS(socket->getInputStream())) {
      // A handshake costs the server far more than the peer: each address
      // gets so many a minute.
      goOn = services.handshakes.allow(socket->getPeerName());
      if (!goOn) {
        Log::get().log(2, "too many TLS handshakes from " + socket->getPeerName());
        socket->setDrainWait(std::chrono::milliseconds(0));
      } else {
        goOn = security.startTLS(*socket, firstByteDeadline);
      }
      // Inside the session the peer decides again: it speaks, or it waits.
      if (goOn) spoke = socket->getInputStream().available(kFirstByteWaitMs);
    } else if (security.refusesPlain()) {
      security.refusePlain(*socket, spoke);
      goOn = false;
    }
    if (goOn && spoke) {
      // A browser, or a client that skips the wait with a "KLVP" request.
      serveFirstSpeaker(*socket, services, std::move(*ticket),
                        socket->channel() != nullptr && security.refusesPlain());
    } else if (goOn) {
      serveProtocol(*socket, services, std::move(*ticket));
    }
  });
  Log::get().debugRaw("threads", "terminated");
}

}  // namespace kelvane
