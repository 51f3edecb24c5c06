// BurnConnection: one TCP connection to the burn server, spoken line by line,
// plain or encrypted (TLS, the server's certificate and name verified before
// a single byte of the protocol is sent). It connects, gets past the server's
// ten seconds of silence (or waits them out), reads the greeting, and sends
// commands (some with raw data after the line), handing every reply line to
// an observer until the final OK or ERR. Single-threaded; owned by the client
// run. Failures throw ClientError.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/UniqueFd.h"
#include "net/TLSSession.h"

namespace kelvane::burn {

/// How to protect the connection.
struct Encryption {
  bool tls = false;    // --tls
  std::string caFile;  // --ca: the authorities to trust; empty: the system's
};

/// A final reply: "OK text" or "ERR text".
struct Reply {
  bool ok = false;
  std::string text;
  std::string line;  // the whole line as received
};

class BurnConnection {
 public:
  /// Sees every line the server sends (greeting included), in order.
  using LineObserver = std::function<void(const std::string& line)>;

  /// Connects to host:port. With klvpRequest the "KLVP" request makes the
  /// server speak at once; without it the client waits the server's silence
  /// out. With encryption.tls the session and the certificate check come
  /// first. Throws ClientError kCannotConnect (also for a certificate that
  /// fails the check), kRefused (greeting ERR) or kDropped.
  BurnConnection(const std::string& host, int port, bool klvpRequest, LineObserver observer,
                 const Encryption& encryption = Encryption());

  /// Says goodbye to an encrypted session; the connection closes.
  ~BurnConnection();
  BurnConnection(const BurnConnection&) = delete;
  BurnConnection& operator=(const BurnConnection&) = delete;

  /// The greeting lines, the final "OK connected" included.
  const std::vector<std::string>& greeting() const { return greeting_; }

  /// Sends one command line and reads up to its final reply. The line must
  /// already be escaped. Throws ClientError kDropped when the connection ends
  /// (or the silence limit passes) before the final reply, kUsage when the
  /// line is longer than the server reads as one command.
  Reply command(const std::string& line);
  /// The same with data bytes sent right after the line (uploads).
  Reply commandWithData(const std::string& line, std::string_view data);

  /// Sends a line whose reply is read later, as part of the current
  /// command's reply (a line that cancels the server's wait).
  void sendUnanswered(const std::string& line) { sendAll(line + "\n", commandName(line)); }

  /// Makes Ctrl-C (SIGINT) interrupt the waits of this process; each
  /// interrupt then calls the handler, or, without one, ends the process as
  /// Ctrl-C would.
  static void catchInterrupts();
  void setInterruptHandler(std::function<void()> handler) { onInterrupt_ = std::move(handler); }

  /// Limit on the server's silence during a command; zero (the default)
  /// waits for ever, as a burn may wait long for a disc.
  void setSilenceLimit(std::chrono::seconds limit) { silenceLimit_ = limit; }

  static bool isFinal(const std::string& line);

 private:
  static std::string commandName(const std::string& line) { return line.substr(0, line.find(' ')); }
  void sendAll(std::string_view bytes, const std::string& what);
  /// One piece of the server's bytes into chunk, waiting up to wait ms (-1:
  /// for ever): the count, 0 at the end, -1 when nothing came in time.
  long receiveSome(char* chunk, size_t size, int wait, const std::string& what);
  void interrupted();
  std::string readLine(std::chrono::milliseconds timeout, const std::string& what);
  Reply readReply(const std::string& what);

  UniqueFd fd_;
  std::unique_ptr<TLSSession> tls_;  // nullptr: a plain connection
  std::string buffer_;
  LineObserver observer_;
  std::vector<std::string> greeting_;
  std::chrono::seconds silenceLimit_{0};
  std::function<void()> onInterrupt_;
};

}  // namespace kelvane::burn
