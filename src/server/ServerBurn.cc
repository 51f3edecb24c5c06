// The burn commands of the protocol handler, each a BurnJob for which the
// handler is the host; what the host renders of a job; and the
// connection's history line.
#include <ctime>

#include "base/Exception.h"
#include "client/History.h"
#include "config/Config.h"
#include "server/ArgumentCodec.h"
#include "server/CommandHandlers.h"
#include "server/CommandRow.h"
#include "server/Server.h"
#include "store/Session.h"

namespace kelvane {
namespace commands {

void burnSession(Server& s, const CommandLine& cmd) {
  ClientSession& client = s.clientSession();
  client.requireSession();
  if (cmd.argc() == 1 && cmd.arg(1) == "--reserveWriterOffline") {
    s.sendOK("reserving and burning offline");
    s.setSilent();
    client.options().burnOffline = true;
  }
  s.runJob(BurnJob::Kind::kSession, cmd.line);
}

void burnCopy(Server& s, const CommandLine& cmd) { s.runJob(BurnJob::Kind::kCopy, cmd.line); }

void blank(Server& s, const CommandLine& cmd) { s.runJob(BurnJob::Kind::kBlank, cmd.line); }

}  // namespace commands

void Server::runJob(BurnJob::Kind kind, const std::string& line) {
  const Services& x = services_;
  BurnJob::runFor(*this, {x.config, x.accounts, x.history, x.engine, x.writers, x.readers}, client_, place_,
                  kind, line);
}

BurnHost::Identity Server::identity() const { return client_.identity(); }

void Server::info(const std::string& text) { toClient("INFO", text); }

void Server::hint(const std::string& text) { toClient("HINT", "%s", text.c_str()); }

std::string Server::shownName(const std::string& name) const { return escapeName(name); }

void Server::succeeded(const std::string& text) { sendOK("%s", text.c_str()); }

void Server::goOffline(const std::string& text) {
  sendOK("%s", text.c_str());
  setSilent();
}

void Server::toolLine(const char* keyword, const std::string& line) { toClient(keyword, line); }

std::string Server::nextChildOutputFile() { return client_.nextChildOutputFile(); }

}  // namespace kelvane
