// HTTPRequest: one HTTP request read from a connection's InputStream: the
// request line, the Host header, the browser's languages and, bounded in
// number and size, the header lines as sent (for the job API under "/api/").
// Lives for one exchange on the connection thread that read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/InputStream.h"
#include "web/AcceptLanguage.h"

namespace kelvane {

class HTTPRequest {
 public:
  static constexpr size_t kMaxWord = 1024;
  static constexpr int kMaxValueWords = 1000;
  /// Header lines kept as sent, and their bytes in all; an API request with
  /// more is refused (431) rather than held in memory.
  static constexpr size_t kMaxKeptHeaders = 64;
  static constexpr size_t kMaxKeptHeaderBytes = 16384;
  /// The URIs of the job API; other methods than GET and HEAD are read in
  /// full only for these.
  static constexpr const char* kApiPrefix = "/api/";

  struct Token {
    enum Kind { kEnd, kEndOfLine, kWord };
    Kind kind;
    std::string text;
    bool afterBlank = false;  // white space came before it on its line
  };

  /// Reads and parses one request. Throws Exception "method expected",
  /// "URI expected", "protocol expected", "EOL expected" or ": expected".
  /// For a method other than GET and HEAD only the method is read, and the
  /// rest of the connection stays unread in the stream, unless its URI is
  /// one of the API's.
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
  /// True for a URI under kApiPrefix.
  bool isApi() const;

  /// The value of the first header of that name (any case) as sent, blanks
  /// inside it kept as one; nullopt without one.
  std::optional<std::string> header(const std::string& name) const;
  /// The values of every header of that name, in order (a list such as
  /// X-Forwarded-For may come as several lines).
  std::vector<std::string> headers(const std::string& name) const;
  /// Content-Length: -1 without one, -2 when it is no decimal number.
  int64_t contentLength() const { return contentLength_; }
  /// More header lines (or bytes) came than are kept.
  bool headersTooLarge() const { return headersTooLarge_; }
  /// HTTP/1.1 without "Connection: close", or "Connection: keep-alive".
  bool wantsKeepAlive() const;

 private:
  void parseHeaders(InputStream& in);
  /// Keeps one header line within the bounds; reads Content-Length.
  void keep(const std::string& name, const std::string& value);

  std::string method_;
  std::string uri_;
  std::string protocol_;
  std::string host_;
  AcceptLanguage languages_;
  bool announcesBody_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;  // name, value
  size_t keptHeaderBytes_ = 0;
  bool headersTooLarge_ = false;
  int64_t contentLength_ = -1;
};

}  // namespace kelvane
