// The HTTP side's hand-over to the protocol: a peer that speaks first and
// sends a request with the method "KLVP" is served as a protocol client on
// the same socket. Runs on the connection's thread.
#pragma once

#include "net/PeerAdmission.h"

namespace kelvane {

class DaemonServices;
class InputStream;
class Socket;

/// Serves a peer that spoke first through the page server: "KLVP" becomes a
/// protocol connection on the socket (through its input stream, so nothing
/// the client sent after the request is lost), GET and HEAD get pages, other
/// methods 501; requests under "/api/" go to the job API when the services
/// have one. The ticket is held until the request is answered (for an API
/// connection kept open, the first) or, for "KLVP", until the client logs
/// in. strictTransport: the answers tell the browser to use https only.
/// Throws the request's parse errors.
void serveFirstSpeaker(Socket& socket, DaemonServices& services, PeerAdmission::Ticket ticket,
                       bool strictTransport = false);

/// The protocol for a peer whose request method "KLVP" has been read:
/// skips the rest of the request within the deadline the page server set
/// for it (a peer that does not finish in time is closed without a
/// greeting), then runs a Server on the socket. This is the protocol
/// handler the page server calls.
void serveKlvpRequest(Socket& socket, DaemonServices& services, PeerAdmission::Ticket ticket);

/// After the method "KLVP": skips the rest of the request line and, when
/// that line went on (a URI, a protocol), the header lines up to the empty
/// line. A bare "KLVP" line is followed by nothing: the client waits for the
/// greeting. False when the input ended (or its deadline passed) first.
bool skipRestOfKlvpRequest(InputStream& in);

}  // namespace kelvane
