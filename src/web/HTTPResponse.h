// HTTPResponse: one HTTP response (status, optional Location, further header
// lines, a body and/or a file sent after it), written through a PrintWriter.
// Every answer carries the security headers (no sniffing, same-origin
// referrers, scripts and styles only from the server itself). Pages are
// HTTP/1.0 answers that close the connection; API answers may keep it open
// (HTTP/1.1). Owns its open file. Lives for one exchange on one connection
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/PrintWriter.h"
#include "base/UniqueFd.h"

namespace kelvane {

class HTTPResponse {
 public:
  static constexpr size_t kPieceSize = 4096;

  /// Status 200 "OK", nothing else.
  HTTPResponse() = default;
  HTTPResponse(HTTPResponse&&) = default;
  HTTPResponse& operator=(HTTPResponse&&) = default;

  /// Sets the code; the codes this server sends also set their status text.
  void setStatus(int code);
  void setLocation(const std::string& address);
  /// One more header line "name: value" (value without line ends).
  void addHeader(const std::string& name, const std::string& value);
  /// An HTTP/1.1 answer after which the connection stays open.
  void setKeepAlive(bool keepAlive) { keepAlive_ = keepAlive; }
  bool keepAlive() const { return keepAlive_; }
  /// The body and its Content-Length and Content-Type lines.
  void setContent(std::string text, const std::string& type);
  /// Attaches a regular file to be sent after the body, typed by its name.
  /// Throws Exception "Cannot open <path>" when it cannot be opened.
  void setFile(const std::string& path);

  /// Allows the page's own inline scripts and styles that carry this nonce
  /// attribute (see Templates::markInline); without one only files of the
  /// server may style and script the page.
  void setInlineNonce(std::string nonce) { nonce_ = std::move(nonce); }
  /// Tells the browser to come back only over https (an answer sent on an
  /// encrypted connection of a server that refuses plain ones).
  void setStrictTransport(bool strict) { strictTransport_ = strict; }

  /// Writes the header lines and the empty line.
  void sendHeader(PrintWriter& out);
  /// The header, the body, then the file in pieces of 4096 bytes.
  void send(PrintWriter& out);

  /// "<html>..." page naming the code and status text.
  std::string errorPage() const;
  /// The status line, the header lines and the empty line.
  std::string header() const;
  static HTTPResponse notFound();
  static HTTPResponse notImplemented();
  static HTTPResponse redirect(const std::string& address);

  /// The Content-Type for a file name, by its (case-sensitive) ending.
  static const char* contentType(const std::string& path);

  int status() const { return status_; }
  const std::string& statusText() const { return statusText_; }
  const std::string& body() const { return body_; }
  /// Body plus file bytes written by the last send(); 0 before.
  int64_t bytesSent() const { return bytesSent_; }

 private:
  int status_ = 200;
  std::string statusText_ = "OK";
  std::string locationLine_;
  std::string extraLines_;
  bool keepAlive_ = false;
  std::string lengthLine_;
  std::string typeLine_;
  std::string body_;
  UniqueFd file_;
  int64_t bytesSent_ = 0;
  std::string nonce_;
  bool strictTransport_ = false;
};

}  // namespace kelvane
