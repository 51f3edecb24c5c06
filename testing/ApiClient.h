// ApiClient: a test client of the job API over loopback, like a script with
// curl: it keeps the log-in cookie, sends Host and (unless told otherwise)
// the page's own Origin, keeps its connection open between requests as a
// browser does, and reads event streams to their end. Every wait is bounded.
// One object per simulated browser, on one thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/UniqueFd.h"
#include "testing/JsonParser.h"

namespace kelvane::testing {

struct ApiAnswer {
  int status = 0;  // 0: no answer
  std::string header;
  std::string body;
  /// The body as JSON; a Null value when it is none.
  JsonValue json() const;
  /// json()["error"] as text, empty without one.
  std::string error() const;
  bool keptOpen = false;  // the server kept the connection
};

struct ApiEvent {
  long id = 0;
  std::string type;
  JsonValue data;
};

class ApiClient {
 public:
  explicit ApiClient(int port) : port_(port) {}

  /// One request; body is sent as it is (Content-Length set when not empty
  /// or when the method is PUT). extraHeaders: lines ending in "\r\n".
  ApiAnswer request(const std::string& method, const std::string& uri, const std::string& body = "",
                    const std::string& extraHeaders = "",
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
  ApiAnswer get(const std::string& uri) { return request("GET", uri); }
  ApiAnswer post(const std::string& uri, const std::string& json = "{}") {
    return request("POST", uri, json);
  }
  ApiAnswer put(const std::string& uri, const std::string& bytes) { return request("PUT", uri, bytes); }

  /// PUT of size bytes produced piece by piece by next(buffer, max) (which
  /// returns how many it wrote), so that a large upload is never held whole.
  ApiAnswer putStream(const std::string& uri, int64_t size, const std::function<size_t(char*, size_t)>& next,
                      std::chrono::milliseconds timeout = std::chrono::seconds(300));

  /// Logs in with an account (or anonymously when user is empty).
  ApiAnswer login(const std::string& user, const std::string& password);

  /// GET /api/events to the end of the stream (the job's end) or timeout.
  std::vector<ApiEvent> events(const std::string& query = "",
                               std::chrono::milliseconds timeout = std::chrono::seconds(120));

  /// Connects from this loopback address (such as "127.0.0.2") from now on.
  void setSource(std::string address) { source_ = std::move(address); }
  /// Header lines (each ending in "\r\n") sent with every request.
  void setHeaders(std::string lines) { headers_ = std::move(lines); }
  /// Replaces the Origin header sent (empty: none at all).
  void setOrigin(std::optional<std::string> origin) { origin_ = std::move(origin); }
  const std::string& token() const { return token_; }
  void setToken(std::string token) { token_ = std::move(token); }
  /// Connections opened so far (to see keep-alive at work).
  int connectionsOpened() const { return opened_; }

 private:
  bool ensureConnected();
  std::string head(const std::string& method, const std::string& uri, int64_t length, bool hasBody,
                   const std::string& extraHeaders) const;
  bool sendAll(const char* data, size_t n);
  ApiAnswer readAnswer(std::chrono::steady_clock::time_point deadline);
  void takeCookie(const std::string& header);

  int port_;
  UniqueFd fd_;
  std::string pending_;  // bytes read past the last answer
  std::string token_;
  std::optional<std::string> origin_;  // unset: the page's own
  std::string source_;                 // empty: the system's choice
  std::string headers_;                // sent with every request
  int opened_ = 0;
};

}  // namespace kelvane::testing
