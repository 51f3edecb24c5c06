#include "server/ProtocolRequest.h"

#include "net/InputStream.h"
#include "net/Socket.h"
#include "server/DVDplusRW.h"
#include "server/DaemonServices.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"

namespace kelvane {
namespace {

// A client's request has a handful of header lines; a peer that sends more
// is no protocol client, and its lines are read as commands (and refused).
constexpr int kMaxSkippedLines = 100;

}  // namespace

void skipRestOfKlvpRequest(InputStream& in) {
  bool lineWentOn = false;
  for (;;) {
    HTTPRequest::Token token = HTTPRequest::nextToken(in);
    if (token.kind == HTTPRequest::Token::kEnd) return;
    if (token.kind == HTTPRequest::Token::kEndOfLine) break;
    lineWentOn = true;
  }
  if (!lineWentOn) return;
  bool lineEmpty = true;
  for (int lines = 0; lines < kMaxSkippedLines;) {
    HTTPRequest::Token token = HTTPRequest::nextToken(in);
    if (token.kind == HTTPRequest::Token::kEnd) return;
    if (token.kind == HTTPRequest::Token::kEndOfLine) {
      if (lineEmpty) return;
      lineEmpty = true;
      ++lines;
    } else {
      lineEmpty = false;
    }
  }
}

void serveKlvpRequest(Socket& socket, DaemonServices& services) {
  skipRestOfKlvpRequest(socket.getInputStream());
  DVDplusRW server(socket, services.protocol());
  server.run();
}

void serveFirstSpeaker(Socket& socket, DaemonServices& services) {
  HTTPServer server(socket, [&services](Socket& s) { serveKlvpRequest(s, services); },
                    services.web);
  server.run();
}

}  // namespace kelvane
