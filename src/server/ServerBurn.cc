// The burn commands of the protocol handler: each runs a BurnJob, for which
// the handler is the BurnHost; and the connection's history line.
#include "base/Exception.h"
#include "client/History.h"
#include "config/Config.h"
#include "server/Server.h"
#include "store/Session.h"

namespace kelvane {

void Server::burnSession(const Command& cmd) {
  client_.requireSession();
  BurnOptions& options = client_.options();
  if (cmd.line.find("multi") != std::string::npos) options.closeCD = false;
  if (cmd.line.find("offline") != std::string::npos) options.burnOffline = true;
  if (cmd.argc() == 1 && cmd.arg(1) == "--reserveWriterOffline") {
    sendOK("reserving and burning offline");
    setSilent();
    options.burnOffline = true;
  }
  // The session is closed after the job, whatever its outcome.
  try {
    runBurnJob(BurnJob::Kind::kSession, cmd.line);
  } catch (...) {
    client_.closeSession();
    throw;
  }
  client_.closeSession();
}

void Server::burnCopy(const Command& cmd) {
  if (!config_.copySupport || config_.readers.empty()) throw Exception("not supported");
  requireSlot();  // a job makes an API log-in one of the users
  runBurnJob(BurnJob::Kind::kCopy, cmd.line);
}

void Server::blank(const Command& cmd) {
  requireSlot();
  runBurnJob(BurnJob::Kind::kBlank, cmd.line);
}

void Server::runBurnJob(BurnJob::Kind kind, const std::string& line) {
  BurnJob job(*this, {config_, accounts_, history_, engine_, writers_, readers_}, kind, line);
  job.run();
}

BurnHost::Identity Server::identity() const { return client_.identity(); }

void Server::info(const std::string& text) { toClient("INFO", text); }

void Server::hint(const std::string& text) { toClient("HINT", "%s", text.c_str()); }

void Server::succeeded(const std::string& text) { sendOK("%s", text.c_str()); }

void Server::goOffline(const std::string& text) {
  sendOK("%s", text.c_str());
  setSilent();
}

void Server::recordConnection() {
  history_.recordConnection(client_.startTime(), client_.userName(), time(nullptr), client_.bytesReceived());
}

}  // namespace kelvane
