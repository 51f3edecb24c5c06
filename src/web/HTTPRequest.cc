/*
 * Turns the bytes of a connection into one parsed request. The constructor takes the request line
 * from nextToken() word by word, then parseHeaders() reads up to the empty line and hands each
 * header to keep(), which stores it within bounds and works out contentLength_. The query methods
 * only look at what was stored. Body bytes are not read here and remain in the stream for the
 * caller.
 */
#include "web/HTTPRequest.h"

#include <strings.h>

#include <cstdint>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"

namespace kelvane {

namespace {
bool equalsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }
}  // namespace

// Works with one byte of lookahead: mark(1) before a read lets reset() put back a byte that
// belongs to the next token. Control bytes other than CR and LF count as blanks.
HTTPRequest::Token HTTPRequest::nextToken(InputStream& in) {
  int c;
  bool blank = false;
  for (;;) {
    c = in.read();
    if (!(c >= 0 && c <= 32 && c != '\r' && c != '\n')) break;
    blank = true;
  }
  if (c < 0) return {Token::kEnd, "", blank};
  if (c == '\r') {
    in.mark(1);
    if (in.read() != '\n') in.reset();
    return {Token::kEndOfLine, "", blank};
  }
  if (c == '\n') return {Token::kEndOfLine, "", blank};
  std::string word(1, static_cast<char>(c));
  if (c == ':' || c == ',') return {Token::kWord, word, blank};
  // A longer run is cut, not refused: 1500 bytes come out as words of 1024 and 476. The second has
  // afterBlank false, so parseHeaders() joins them again without a blank.
  while (word.size() < kMaxWord) {
    in.mark(1);
    c = in.read();
    // The partial word travels with kEnd, so parseHeaders() can still keep the last word of a
    // value.
    if (c < 0) return {Token::kEnd, word, blank};
    if (c <= 32 || c == ':' || c == ',') {
      in.reset();
      break;
    }
    word += static_cast<char>(c);
  }
  return {Token::kWord, word, blank};
}

HTTPRequest::HTTPRequest(InputStream& in) {
  Token t = nextToken(in);
  if (t.kind != Token::kWord) throw Exception("method expected");
  method_ = t.text;
  if (!isGetOrHead()) {
    // Only the API takes other methods; for anything else the rest stays
    // unread, as it always has.
    // (nextToken sets marks of its own, so the bytes are looked at here.)
    const std::string prefix = kApiPrefix;
    // At most 1 + 60 + 4 = 65 bytes are read before reset(), within the 5 + 64 marked.
    in.mark(prefix.size() + 64);
    int c = in.read();
    for (int blanks = 0; c >= 0 && c <= 32 && c != '\r' && c != '\n' && blanks < 60; ++blanks) c = in.read();
    size_t matched = 0;
    while (matched < prefix.size() && c == static_cast<unsigned char>(prefix[matched])) {
      if (++matched < prefix.size()) c = in.read();
    }
    in.reset();
    // uri_ and protocol_ stay empty on this path, so isApi() is false.
    if (matched < prefix.size()) return;
  }

  t = nextToken(in);
  if (t.kind != Token::kWord) throw Exception("URI expected");
  uri_ = t.text;
  t = nextToken(in);
  if (t.kind != Token::kWord) throw Exception("protocol expected");
  protocol_ = t.text;
  if (nextToken(in).kind != Token::kEndOfLine) throw Exception("EOL expected");
  parseHeaders(in);
}

void HTTPRequest::parseHeaders(InputStream& in) {
  Log& log = Log::get();
  for (;;) {
    Token t = nextToken(in);
    if (t.kind == Token::kEndOfLine) return;  // the empty line
    std::string name = t.text;
    t = nextToken(in);
    if (t.kind != Token::kWord || t.text != ":") throw Exception(": expected");

    const bool isHost = equalsNoCase(name, "Host");
    const bool isLanguage = equalsNoCase(name, "Accept-Language");
    const bool isLength = equalsNoCase(name, "Content-Length");
    if (equalsNoCase(name, "Transfer-Encoding")) announcesBody_ = true;
    std::string value;
    std::string sent;  // the value as sent, blanks kept as one
    t = nextToken(in);
    bool ended = t.kind == Token::kEnd;
    if (t.kind != Token::kEndOfLine && !(ended && t.text.empty())) {
      value = t.text;
      // For "Host: burner:12411" host_ becomes "burner", as ":" is a word of its own, while sent
      // grows to "burner:12411".
      sent = t.text;
      if (isHost) host_ = t.text;
      if (isLength && t.text != "0") announcesBody_ = true;
      if (isLanguage) languages_.add(t.text);
      int words = 0;
      while (!ended) {
        t = nextToken(in);
        if (t.kind == Token::kEndOfLine) break;
        // A peer that closes inside a header value: keep what was read and
        // end the header list, there is no end of line to wait for.
        ended = t.kind == Token::kEnd;
        // Words past the limit are still read, so that the next header starts at its own line.
        if (t.text.empty() || ++words > kMaxValueWords) continue;
        value += " " + t.text;
        // Once sent has reached the bound, its size plus the name's exceeds what keep() accepts,
        // so a value cut off here is refused and not stored as if whole.
        if (sent.size() < kMaxKeptHeaderBytes) sent += (t.afterBlank ? " " : "") + t.text;
        if (isLanguage && t.text != ",") languages_.add(t.text);
      }
    }
    keep(name, sent);
    if (log.debugOn("HTTPRequest"))
      log.debugRaw("HTTPRequest", strprintf("- <%s> <%s>", name.c_str(), value.c_str()));
    if (ended) return;
  }
}

void HTTPRequest::keep(const std::string& name, const std::string& value) {
  // Refused lines count too, so once the byte bound is passed every later line is refused as well.
  // A Content-Length among them is not read: check headersTooLarge() before relying on
  // contentLength().
  keptHeaderBytes_ += name.size() + value.size();
  if (headers_.size() >= kMaxKeptHeaders || keptHeaderBytes_ > kMaxKeptHeaderBytes) {
    headersTooLarge_ = true;
    return;
  }
  headers_.emplace_back(name, value);
  if (equalsNoCase(name, "Content-Length")) {
    // A length of 12 sent twice stays 12; 12 and then 13 gives -2. That result sticks, because no
    // parsed n is negative.
    int64_t n = 0;
    bool digits = !value.empty();
    for (char c : value) {
      // Tested before the multiplication: n is at most (INT64_MAX - 9) / 10, so n * 10 + 9 still
      // fits.
      if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) {
        digits = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    // A second, different length makes the body's end unknowable.
    if (contentLength_ != -1 && (!digits || n != contentLength_))
      contentLength_ = -2;
    else
      contentLength_ = digits ? n : -2;
  }
}

std::optional<std::string> HTTPRequest::header(const std::string& name) const {
  // The first line of a name wins here, whereas host_ comes from the last Host line.
  for (const auto& [n, v] : headers_)
    if (equalsNoCase(n, name.c_str())) return v;
  return std::nullopt;
}

std::vector<std::string> HTTPRequest::headers(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers_)
    if (equalsNoCase(n, name.c_str())) values.push_back(v);
  return values;
}

// The 5 is the length of kApiPrefix and has to change with it. "/api" without the final slash does
// not match.
bool HTTPRequest::isApi() const { return uri_.compare(0, 5, kApiPrefix) == 0; }

bool HTTPRequest::wantsKeepAlive() const {
  std::optional<std::string> connection = header("Connection");
  if (connection && strcasecmp(connection->c_str(), "close") == 0) return false;
  if (connection && strcasecmp(connection->c_str(), "keep-alive") == 0) return true;
  return equalsNoCase(protocol_, "HTTP/1.1");
}

bool HTTPRequest::isGetOrHead() const {
  return equalsNoCase(method_, "GET") || equalsNoCase(method_, "HEAD");
}

bool HTTPRequest::isHead() const { return equalsNoCase(method_, "HEAD"); }

}  // namespace kelvane
