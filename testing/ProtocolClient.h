// ProtocolClient: a small test client of the burn protocol over loopback.
// It connects, optionally skips the ten-second wait with a "KLVP" request,
// and sends command lines, collecting the reply lines up to the final
// "OK"/"ERR" line. Every read has a time-out.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/UniqueFd.h"

namespace kelvane::testing {

class ProtocolClient {
 public:
  enum class Mode { Klvp, Silent, None };

  /// Connects to 127.0.0.1:port. Klvp: sends the "KLVP" request; Silent:
  /// waits for the greeting after the server's ten seconds; None: only
  /// connects. Throws std::runtime_error when it cannot connect.
  explicit ProtocolClient(int port, Mode mode = Mode::Klvp);
  /// Talks on an end already connected to a protocol handler (a socket
  /// pair's) and reads its greeting.
  explicit ProtocolClient(UniqueFd connected);

  /// The greeting lines read at connection (Klvp and Silent modes).
  const std::vector<std::string>& greeting() const { return greeting_; }

  /// Sends line + "\n" and reads the reply up to the final line.
  std::vector<std::string> command(const std::string& line,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// The final line of command(line).
  std::string final(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  /// Reads lines up to and including a final "OK ..." or "ERR ..." line.
  /// On time-out or end of stream the lines read so far are returned, the
  /// last one being "<timeout>" or "<eof>".
  std::vector<std::string> readReply(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// One line without its end, or nullopt on time-out or end of stream.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// True when the server closed the connection within the timeout.
  bool waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void sendRaw(const std::string& bytes);
  void sendLine(const std::string& line) { sendRaw(line + "\n"); }
  /// Closes the connection abruptly.
  void close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

  static bool isFinal(const std::string& line);

 private:
  UniqueFd fd_;
  std::string buffer_;
  bool eof_ = false;
  std::vector<std::string> greeting_;
};

}  // namespace kelvane::testing
