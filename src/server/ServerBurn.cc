// The burn commands of the protocol handler and the connection's history
// line. Not built yet: each command refuses clearly.
#include "base/Exception.h"
#include "server/History.h"
#include "server/Server.h"

namespace kelvane {
namespace {

[[noreturn]] void notAvailable(const Server::Command& cmd) {
  throw Exception(cmd.name() + ": burning is not available yet");
}

}  // namespace

void Server::burnSession(const Command& cmd) { notAvailable(cmd); }
void Server::burnCopy(const Command& cmd) { notAvailable(cmd); }
void Server::blank(const Command& cmd) { notAvailable(cmd); }

void Server::run_cdrecordBlank(const std::string&) {
  throw Exception("blanking is not available yet");
}

void Server::recordConnection() {
  History::get().recordConnection(startTime_, user_, time(nullptr), bytesReceived_);
}

}  // namespace kelvane
