#include "server/ConnectionThread.h"

#include <chrono>
#include <exception>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/ThreadTop.h"
#include "server/DVDplusRW.h"
#include "server/DaemonServices.h"
#include "server/ProtocolRequest.h"

namespace kelvane {

void ConnectionThread::serveProtocol(Socket& socket, DaemonServices& services,
                                     PeerAdmission::Ticket ticket) {
  // The handler closes the descriptor itself when the connection ends and
  // releases it from the socket, so it is never closed twice.
  DVDplusRW server(socket, services.protocol());
  server.holdUntilLogin(std::move(ticket));
  server.run();
}

void ConnectionThread::serve(std::unique_ptr<Socket> socket, DaemonServices& services) {
  runAtThreadTop([&] {
    std::optional<PeerAdmission::Ticket> ticket = services.admission.admit(socket->getPeerName());
    if (!ticket) {
      Log::get().log(2, "too many connections waiting from " + socket->getPeerName());
      socket->setDrainWait(std::chrono::milliseconds(0));
      return;
    }
    if (socket->getInputStream().available(kFirstByteWaitMs)) {
      // A browser, or a client that skips the wait with a "KLVP" request.
      serveFirstSpeaker(*socket, services, std::move(*ticket));
    } else {
      serveProtocol(*socket, services, std::move(*ticket));
    }
  });
  Log::get().debugRaw("threads", "terminated");
}

}  // namespace kelvane
