#include "web/HTTPRequest.h"

#include <strings.h>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"

namespace kelvane {

namespace {
bool equalsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }
}  // namespace

HTTPRequest::Token HTTPRequest::nextToken(InputStream& in) {
  int c;
  do {
    c = in.read();
  } while (c >= 0 && c <= 32 && c != '\r' && c != '\n');
  if (c < 0) return {Token::kEnd, ""};
  if (c == '\r') {
    in.mark(1);
    if (in.read() != '\n') in.reset();
    return {Token::kEndOfLine, ""};
  }
  if (c == '\n') return {Token::kEndOfLine, ""};
  std::string word(1, static_cast<char>(c));
  if (c == ':' || c == ',') return {Token::kWord, word};
  while (word.size() < kMaxWord) {
    in.mark(1);
    c = in.read();
    if (c < 0) return {Token::kEnd, word};
    if (c <= 32 || c == ':' || c == ',') {
      in.reset();
      break;
    }
    word += static_cast<char>(c);
  }
  return {Token::kWord, word};
}

HTTPRequest::HTTPRequest(InputStream& in) {
  Token t = nextToken(in);
  if (t.kind != Token::kWord) throw Exception("method expected");
  method_ = t.text;
  if (!isGetOrHead()) return;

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
    t = nextToken(in);
    bool ended = t.kind == Token::kEnd;
    if (t.kind != Token::kEndOfLine && !(ended && t.text.empty())) {
      value = t.text;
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
        if (t.text.empty() || ++words > kMaxValueWords) continue;
        value += " " + t.text;
        if (isLanguage && t.text != ",") languages_.add(t.text);
      }
    }
    if (log.debugOn("HTTPRequest"))
      log.debugRaw("HTTPRequest", strprintf("- <%s> <%s>", name.c_str(), value.c_str()));
    if (ended) return;
  }
}

bool HTTPRequest::isGetOrHead() const {
  return equalsNoCase(method_, "GET") || equalsNoCase(method_, "HEAD");
}

bool HTTPRequest::isHead() const { return equalsNoCase(method_, "HEAD"); }

}  // namespace kelvane
