// The session commands of the protocol handler: sessions, uploads, links,
// listings and projects of the store. Not built yet: each refuses clearly.
#include "base/Exception.h"
#include "server/Server.h"

namespace kelvane {
namespace {

[[noreturn]] void notAvailable(const Server::Command& cmd) {
  throw Exception(cmd.name() + ": sessions are not available yet");
}

}  // namespace

void Server::newSession(const Command& cmd) { notAvailable(cmd); }
void Server::openSession(const Command& cmd) { notAvailable(cmd); }
void Server::closeSession(const Command&) {}  // there is never an open session
void Server::getSessionInfo(const Command& cmd) { notAvailable(cmd); }
void Server::listSessions(const Command& cmd) { notAvailable(cmd); }
void Server::listProjects(const Command& cmd) { notAvailable(cmd); }
void Server::putFile(const Command& cmd) { notAvailable(cmd); }
void Server::putFileStart(const Command& cmd) { notAvailable(cmd); }
void Server::putFileContinue(const Command& cmd) { notAvailable(cmd); }
void Server::putFileEnd(const Command& cmd) { notAvailable(cmd); }
void Server::putTrack(const Command& cmd) { notAvailable(cmd); }
void Server::mkdir(const Command& cmd) { notAvailable(cmd); }
void Server::remove(const Command& cmd) { notAvailable(cmd); }
void Server::linkFile(const Command& cmd) { notAvailable(cmd); }
void Server::linkTrack(const Command& cmd) { notAvailable(cmd); }
void Server::list(const Command& cmd) { notAvailable(cmd); }

void Server::endSessions() {}

}  // namespace kelvane
