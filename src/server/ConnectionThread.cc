#include "server/ConnectionThread.h"

#include <exception>

#include "base/Exception.h"
#include "base/Log.h"
#include "server/DVDplusRW.h"
#include "server/DaemonServices.h"
#include "server/ProtocolRequest.h"

namespace kelvane {

void ConnectionThread::serveProtocol(Socket& socket, DaemonServices& services) {
  // The handler closes the descriptor itself when the connection ends and
  // releases it from the socket, so it is never closed twice.
  DVDplusRW server(socket, services.protocol());
  server.run();
}

void ConnectionThread::serve(std::unique_ptr<Socket> socket, DaemonServices& services) {
  try {
    if (socket->getInputStream().available(kFirstByteWaitMs)) {
      // A browser, or a client that skips the wait with a "KLVP" request.
      serveFirstSpeaker(*socket, services);
    } else {
      serveProtocol(*socket, services);
    }
  } catch (const Exception& e) {
    Log::get().log(1, "Exception: " + e.message());
  } catch (const ConstantError& e) {
    Log::get().log(1, std::string("Catched: ") + e.text);
  } catch (const std::exception& e) {
    // Not ours (allocation, a library): still ends only this connection.
    Log::get().log(1, std::string("Exception: ") + e.what());
  } catch (...) {
    Log::get().log(1, "Exception: unknown");
  }
  Log::get().debugRaw("threads", "terminated");
}

}  // namespace kelvane
