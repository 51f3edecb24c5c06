/*
 * Passes the events and lines of a tool run on to the Server it was built with, and asks that
 * server's client session for output file names.
 */
#include "server/ClientReporter.h"

#include "server/Server.h"

namespace kelvane {

void ClientReporter::report(const JobEvent& event) { server_.report(event); }

void ClientReporter::toolLine(const char* keyword, const std::string& line) {
  server_.toClient(keyword, line);
}

std::string ClientReporter::nextChildOutputFile() { return server_.clientSession().nextChildOutputFile(); }

}  // namespace kelvane
