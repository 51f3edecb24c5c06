/*
 * Helpers for API requests that work on header and URI text: they carry a token in a cookie,
 * compare a request's origin with its host, and split a URI into decoded path segments and query
 * pairs. Nothing is kept between calls. Bad input is reported by the return value: an empty token,
 * false, or nullopt for the whole target if even one escape in it is malformed.
 */
#include "web/ApiRequest.h"

#include <strings.h>

#include "base/Format.h"
#include "web/HTTPRequest.h"

namespace kelvane::api {
namespace {

std::string trim(const std::string& text) {
  size_t from = text.find_first_not_of(' ');
  if (from == std::string::npos) return "";
  size_t to = text.find_last_not_of(' ');
  return text.substr(from, to - from + 1);
}

// "http://host:port" -> "host:port" with the scheme's port made explicit.
std::optional<std::string> originHostPort(const std::string& origin) {
  std::string rest;
  std::string port;
  if (strncasecmp(origin.c_str(), "http://", 7) == 0) {
    rest = origin.substr(7);
    port = "80";
  } else if (strncasecmp(origin.c_str(), "https://", 8) == 0) {
    rest = origin.substr(8);
    port = "443";
  } else {
    return std::nullopt;  // "null" (a sandboxed or file page) or anything else
  }
  if (rest.empty() || rest.find('/') != std::string::npos) return std::nullopt;
  if (rest.find(':', rest.rfind(']') == std::string::npos ? 0 : rest.rfind(']')) == std::string::npos)
    rest += ":" + port;
  return rest;
}

std::string withPort(const std::string& host, const std::string& defaultPort) {
  if (host.find(':', host.rfind(']') == std::string::npos ? 0 : host.rfind(']')) == std::string::npos)
    return host + ":" + defaultPort;
  return host;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::string tokenFromCookie(const HTTPRequest& request) {
  std::optional<std::string> cookies = request.header("Cookie");
  if (!cookies) return "";
  size_t pos = 0;
  // An empty result means either no such cookie or one with an empty value. If the name occurs
  // twice, the first one counts.
  while (pos <= cookies->size()) {
    size_t end = cookies->find(';', pos);
    if (end == std::string::npos) end = cookies->size();
    std::string pair = trim(cookies->substr(pos, end - pos));
    size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == kTokenCookie) return pair.substr(eq + 1);
    pos = end + 1;
  }
  return "";
}

std::string tokenCookie(const std::string& token, bool secure) {
  std::string cookie = std::string(kTokenCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
  if (secure) cookie += "; Secure";
  // An empty token makes the browser drop the cookie at once, which is how a session's cookie is
  // cleared.
  if (token.empty()) cookie += "; Max-Age=0";
  return cookie;
}

bool originAllowed(const HTTPRequest& request) {
  std::optional<std::string> origin = request.header("Origin");
  // A request without an Origin header passes; one whose Origin cannot be parsed, such as "null",
  // is refused below.
  if (!origin) return true;
  std::optional<std::string> host = request.header("Host");
  std::optional<std::string> from = originHostPort(trim(*origin));
  if (!host || !from) return false;
  const std::string defaultPort = from->substr(from->rfind(':') + 1);
  return lower(*from) == lower(withPort(trim(*host), defaultPort));
}

std::optional<std::string> percentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be there: "%41" gives "A", "%4" at the end fails. A '+' stays a plus.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hexDigitValue(text[i + 1]), low = hexDigitValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Refuses a zero byte whether raw or written "%00", so the result is never cut short when used
    // as a C string.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

std::optional<std::string> Target::param(const std::string& name) const {
  // With a repeated key the first value wins.
  for (const auto& [key, value] : query)
    if (key == name) return value;
  return std::nullopt;
}

std::optional<Target> parseTarget(const std::string& uri) {
  const std::string prefix = HTTPRequest::kApiPrefix;
  if (uri.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  Target target;
  size_t question = uri.find('?');
  std::string path =
      uri.substr(prefix.size(), question == std::string::npos ? std::string::npos : question - prefix.size());
  size_t pos = 0;
  // A trailing slash yields a last empty segment: "a/" gives "a" and "". An empty path gives no
  // segments.
  while (pos <= path.size() && !path.empty()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    // Decoding comes after the split, so "%2F" puts a slash inside a segment instead of starting a
    // new one.
    std::optional<std::string> part = percentDecode(path.substr(pos, end - pos));
    if (!part) return std::nullopt;
    target.path.push_back(*part);
    pos = end + 1;
  }
  if (question != std::string::npos) {
    std::string query = uri.substr(question + 1);
    size_t at = 0;
    while (at < query.size()) {
      size_t end = query.find('&', at);
      if (end == std::string::npos) end = query.size();
      std::string pair = query.substr(at, end - at);
      // Only the first '=' separates: "a=b=c" gives "a" and "b=c", and "a" alone gets an empty
      // value.
      size_t eq = pair.find('=');
      std::optional<std::string> key = percentDecode(pair.substr(0, eq));
      std::optional<std::string> value =
          percentDecode(eq == std::string::npos ? std::string() : pair.substr(eq + 1));
      if (!key || !value) return std::nullopt;
      if (!key->empty()) target.query.emplace_back(*key, *value);
      at = end + 1;
    }
  }
  return target;
}

}  // namespace kelvane::api
