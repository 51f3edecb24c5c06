// ClientChannel: the way a protocol handler (Server) reaches its client:
// the reply lines it sends and the input it reads commands and upload bytes
// from. SocketChannel is a protocol connection; tests give their own.
// Used by the handler's thread.
#pragma once

#include <string>

#include "base/Refusal.h"
#include "engine/JobEvent.h"

namespace kelvane {

class InputStream;

class ClientChannel {
 public:
  virtual ~ClientChannel() = default;

  /// Sends the line "<keyword> <text>"; text holds no line end. A client
  /// that went away is noticed by the next read, not here.
  virtual void sendLine(const std::string& keyword, const std::string& text) = 0;
  /// Tells the client of a job event; a protocol connection sends it as
  /// its "HINT" line.
  virtual void jobEvent(const JobEvent& event) { sendLine("HINT", protocolText(event)); }
  /// The code of the refusal whose "ERR" line comes next; a protocol
  /// connection needs only the line.
  virtual void refused(Refusal::Code) {}
  /// Where command lines and upload bytes come from; input waiting there
  /// also cancels a wait for a drive or a disc.
  virtual InputStream& input() = 0;
  /// The client's IPv4 address as text, or "unknown".
  virtual std::string peerAddress() = 0;
  /// Ends the client's side of the connection; called once, when the
  /// handler ends.
  virtual void close() = 0;
};

}  // namespace kelvane
