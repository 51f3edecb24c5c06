/*
 * Forwards every report straight to the connection's Server and buffers nothing, so lines reach it
 * in call order.
 */
#include "server/ClientReporter.h"

#include "server/Server.h"

namespace kelvane {

void ClientReporter::hint(const std::string& text) { server_.toClient("HINT", text); }

void ClientReporter::toolLine(const char* keyword, const std::string& line) {
  server_.toClient(keyword, line);
}

std::string ClientReporter::nextChildOutputFile() { return server_.nextChildOutputFile(); }

}  // namespace kelvane
