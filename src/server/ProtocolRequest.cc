#include "server/ProtocolRequest.h"

#include "config/Config.h"
#include "net/InputStream.h"
#include "net/Socket.h"
#include "server/ApiService.h"
#include "server/DaemonServices.h"
#include "server/Server.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"

namespace kelvane {
namespace {

// A client's request has a handful of header lines; a peer that sends more
// is no protocol client, and its lines are read as commands (and refused).
constexpr int kMaxSkippedLines = 100;

}  // namespace

bool skipRestOfKlvpRequest(InputStream& in) {
  bool lineWentOn = false;
  for (;;) {
    HTTPRequest::Token token = HTTPRequest::nextToken(in);
    if (token.kind == HTTPRequest::Token::kEnd) return false;
    if (token.kind == HTTPRequest::Token::kEndOfLine) break;
    lineWentOn = true;
  }
  if (!lineWentOn) return true;
  bool lineEmpty = true;
  for (int lines = 0; lines < kMaxSkippedLines;) {
    HTTPRequest::Token token = HTTPRequest::nextToken(in);
    if (token.kind == HTTPRequest::Token::kEnd) return false;
    if (token.kind == HTTPRequest::Token::kEndOfLine) {
      if (lineEmpty) return true;
      lineEmpty = true;
      ++lines;
    } else {
      lineEmpty = false;
    }
  }
  return true;
}

void serveKlvpRequest(Socket& socket, DaemonServices& services, PeerAdmission::Ticket ticket) {
  InputStream& in = socket.getInputStream();
  const bool complete = skipRestOfKlvpRequest(in);
  // The page server's deadline covered the request; the protocol sets its
  // own (for the login) once it has greeted.
  const bool late = in.deadlinePassed();
  in.clearDeadline();
  if (!complete && late) return;
  Server server(socket, services.protocol());
  server.holdUntilLogin(std::move(ticket));
  server.run();
}

void serveFirstSpeaker(Socket& socket, DaemonServices& services, PeerAdmission::Ticket ticket,
                       bool strictTransport) {
  HTTPServer::ApiHandler apiHandler;
  std::optional<PeerAdmission::Ticket> kept;  // outlives the handler's calls
  if (ApiService* api = services.api.get()) {
    // A connection the API keeps open is past its start once its first
    // request came whole: it counts as a connection, no longer as pending.
    // Kept open between requests it holds a place of its client among the
    // kept connections; without one its answer ends it.
    apiHandler = [api, &ticket, &services, &kept, strictTransport](HTTPRequest& request, Socket& s) {
      ticket.release();
      if (!kept) kept = services.keptConnections.admit(api->clientAddress(request, s));
      return api->handle(request, s, strictTransport, kept.has_value());
    };
  }
  HTTPServer server(
      socket, [&services, &ticket](Socket& s) { serveKlvpRequest(s, services, std::move(ticket)); },
      services.web, std::move(apiHandler));
  server.setStrictTransport(strictTransport);
  server.run();
}

}  // namespace kelvane
