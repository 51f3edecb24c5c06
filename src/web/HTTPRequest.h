// HTTPRequest: one HTTP/1.0 request read from a connection's InputStream:
// the request line, the Host header and the browser's languages. Lives for
// one exchange on the connection thread that read it.
#pragma once

#include <string>

#include "net/InputStream.h"
#include "web/AcceptLanguage.h"

namespace kelvane {

class HTTPRequest {
 public:
  static constexpr size_t kMaxWord = 1024;
  static constexpr int kMaxValueWords = 1000;

  struct Token {
    enum Kind { kEnd, kEndOfLine, kWord };
    Kind kind;
    std::string text;
  };

  /// Reads and parses one request. Throws Exception "method expected",
  /// "URI expected", "protocol expected", "EOL expected" or ": expected".
  /// For a method other than GET and HEAD only the method is read; the rest
  /// of the connection stays unread in the stream.
  explicit HTTPRequest(InputStream& in);
  HTTPRequest(const HTTPRequest&) = delete;
  HTTPRequest& operator=(const HTTPRequest&) = delete;

  /// The next token: a word (a run of bytes above 32; ":" and "," are words
  /// of their own; at most kMaxWord bytes), an end of line (CR, CR LF or LF)
  /// or the end of the stream (also when it ends inside a word).
  static Token nextToken(InputStream& in);

  const std::string& method() const { return method_; }
  const std::string& uri() const { return uri_; }
  void setURI(std::string uri) { uri_ = std::move(uri); }
  const std::string& protocol() const { return protocol_; }
  /// The first word of the last Host header (a port after ":" is not part
  /// of it); empty without one.
  const std::string& host() const { return host_; }
  AcceptLanguage& languages() { return languages_; }
  const AcceptLanguage& languages() const { return languages_; }

  /// True for GET and HEAD in any case.
  bool isGetOrHead() const;
  bool isHead() const;
  /// True when a header announces a body (Content-Length other than 0, or
  /// Transfer-Encoding): more bytes may follow the request.
  bool announcesBody() const { return announcesBody_; }

 private:
  void parseHeaders(InputStream& in);

  std::string method_;
  std::string uri_;
  std::string protocol_;
  std::string host_;
  AcceptLanguage languages_;
  bool announcesBody_ = false;
};

}  // namespace kelvane
