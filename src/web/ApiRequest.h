// ApiRequest: what the job API reads from a request beyond the page
// server's parse: the token cookie, the Origin check, the path below
// "/api/" and the query parameters, decoded. Plain functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvane {

class HTTPRequest;

namespace api {

/// The cookie that carries a log-in token.
constexpr const char* kTokenCookie = "klvtoken";

/// The klvtoken value of the request's Cookie header(s); empty without one.
std::string tokenFromCookie(const HTTPRequest& request);
/// The Set-Cookie value for a token: HttpOnly, SameSite=Strict, Path=/,
/// and Secure when it is sent over an encrypted connection. An empty token
/// clears the cookie.
std::string tokenCookie(const std::string& token, bool secure = false);

/// False when the request has an Origin header that names another host
/// (scheme, host and port) than its Host header: a page of another site.
/// A request without Origin (curl, a script) passes: the cookie still
/// has to be there, and browsers send Origin with every such request.
bool originAllowed(const HTTPRequest& request);

/// "%XX" decoded; "+" stays a plus. nullopt for a broken escape or a NUL.
std::optional<std::string> percentDecode(const std::string& text);

/// The URI's path below "/api/" split at "/", each part decoded, and the
/// query "a=1&b=x" as pairs. nullopt when any part does not decode.
struct Target {
  std::vector<std::string> path;
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> param(const std::string& name) const;
};
std::optional<Target> parseTarget(const std::string& uri);

}  // namespace api
}  // namespace kelvane
