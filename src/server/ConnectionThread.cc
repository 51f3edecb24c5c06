#include "server/ConnectionThread.h"

#include <chrono>
#include <exception>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/ThreadTop.h"
#include "server/ConnectionSecurity.h"
#include "server/Server.h"
#include "server/DaemonServices.h"
#include "server/ProtocolRequest.h"

namespace kelvane {

void ConnectionThread::serveProtocol(Socket& socket, DaemonServices& services,
                                     PeerAdmission::Ticket ticket) {
  // The handler closes the descriptor itself when the connection ends and
  // releases it from the socket, so it is never closed twice.
  Server server(socket, services.protocol());
  server.holdUntilLogin(std::move(ticket));
  server.run();
}

void ConnectionThread::serve(std::unique_ptr<Socket> socket, DaemonServices& services) {
  const ConnectionSecurity& security = services.security;
  runAtThreadTop([&] {
    std::optional<PeerAdmission::Ticket> ticket = services.admission.admit(socket->getPeerName());
    if (!ticket) {
      Log::get().log(2, "too many connections waiting from " + socket->getPeerName());
      socket->setDrainWait(std::chrono::milliseconds(0));
      return;
    }
    const auto firstByteDeadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kFirstByteWaitMs);
    bool spoke = socket->getInputStream().available(kFirstByteWaitMs);
    bool goOn = true;  // false: refused, or the handshake failed
    if (spoke && security.offersTLS() && ConnectionSecurity::opensTLS(socket->getInputStream())) {
      goOn = security.startTLS(*socket, firstByteDeadline);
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
