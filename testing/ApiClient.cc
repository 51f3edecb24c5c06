#include "testing/ApiClient.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "testing/LoopbackConnect.h"

namespace kelvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The value of header line name (any case) in a header block; empty if none.
std::string headerValue(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find("\r\n", pos);
    if (end == std::string::npos) end = header.size();
    std::string line = header.substr(pos, end - pos);
    // The colon must follow the name at once, so "Connection" does not match "Connection-Id: 5".
    // The size test comes first and keeps line[name.size()] in range.
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      size_t v = line.find_first_not_of(' ', name.size() + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
    // On the last line end is header.size(), so this steps past the end and stops the loop.
    pos = end + 2;
  }
  return "";
}

}  // namespace

JsonValue ApiAnswer::json() const {
  try {
    return parseJson(body);
  } catch (const std::exception&) {
    return JsonValue();
  }
}

std::string ApiAnswer::error() const {
  JsonValue j = json();
  return j.kind == JsonValue::Kind::Object && j.has("error") ? j["error"].text : "";
}

bool ApiClient::ensureConnected() {
  if (fd_) return true;
  for (int attempt = 0; attempt < 50 && !fd_; ++attempt) {
    fd_ = connectToLoopback(port_, source_);
    if (!fd_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (fd_) ++opened_;
  pending_.clear();
  return static_cast<bool>(fd_);
}

std::string ApiClient::head(const std::string& method, const std::string& uri, int64_t length, bool hasBody,
                            const std::string& extraHeaders) const {
  std::string text = method + " " + uri + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  std::string origin = origin_.value_or("http://127.0.0.1:" + std::to_string(port_));
  if (!origin.empty() && method != "GET") text += "Origin: " + origin + "\r\n";
  if (!token_.empty()) text += "Cookie: klvtoken=" + token_ + "\r\n";
  if (hasBody) text += "Content-Length: " + std::to_string(length) + "\r\n";
  text += headers_ + extraHeaders + "\r\n";
  return text;
}

bool ApiClient::sendAll(const char* data, size_t n) {
  for (size_t sent = 0; sent < n;) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; without it
    // SIGPIPE would end the test process.
    ssize_t k = send(fd_.get(), data + sent, n - sent, MSG_NOSIGNAL);
    if (k <= 0) return false;
    sent += static_cast<size_t>(k);
  }
  return true;
}

void ApiClient::takeCookie(const std::string& header) {
  std::string cookie = headerValue(header, "Set-Cookie");
  if (cookie.rfind("klvtoken=", 0) != 0) return;
  // The prefix has 9 characters: in "klvtoken=ab12; Path=/" the semicolon is at 13, so 4
  // characters are kept. Without a semicolon the count is huge and substr takes the rest. An empty
  // value empties token_, and later heads send no cookie.
  token_ = cookie.substr(9, cookie.find(';') - 9);
}

ApiAnswer ApiClient::readAnswer(Clock::time_point deadline) {
  ApiAnswer answer;
  auto fill = [&]() -> bool {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = read(fd_.get(), buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) {
      fd_.reset();
      return answer;
    }
  answer.header = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  if (answer.header.rfind("HTTP/", 0) == 0 && answer.header.size() > 12)
    answer.status = atoi(answer.header.c_str() + 9);
  std::string length = headerValue(answer.header, "Content-Length");
  const bool close = strcasecmp(headerValue(answer.header, "Connection").c_str(), "close") == 0;
  if (!length.empty()) {
    size_t n = static_cast<size_t>(atoll(length.c_str()));
    while (pending_.size() < n)
      if (!fill()) break;
    answer.body = pending_.substr(0, n);
    pending_.erase(0, std::min(n, pending_.size()));
  } else {
    while (fill()) {
    }
    answer.body = std::move(pending_);
    pending_.clear();
  }
  takeCookie(answer.header);
  answer.keptOpen = !close;
  if (close) fd_.reset();
  return answer;
}

ApiAnswer ApiClient::request(const std::string& method, const std::string& uri, const std::string& body,
                             const std::string& extraHeaders, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = static_cast<bool>(fd_);
    if (!ensureConnected()) return {};
    std::string text =
        head(method, uri, static_cast<int64_t>(body.size()), !body.empty() || method == "PUT", extraHeaders) +
        body;
    if (sendAll(text.data(), text.size())) {
      ApiAnswer answer = readAnswer(deadline);
      if (answer.status != 0 || !reused) return answer;
    }
    fd_.reset();  // a kept connection the server had closed: once more on a new one
  }
  return {};
}

ApiAnswer ApiClient::putStream(const std::string& uri, int64_t size,
                               const std::function<size_t(char*, size_t)>& next,
                               std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  fd_.reset();
  if (!ensureConnected()) return {};
  std::string text = head("PUT", uri, size, true, "");
  if (!sendAll(text.data(), text.size())) return {};
  std::vector<char> buf(1 << 16);
  for (int64_t left = size; left > 0;) {
    size_t n =
        next(buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
    if (n == 0 || !sendAll(buf.data(), n)) break;
    left -= static_cast<int64_t>(n);
  }
  return readAnswer(deadline);
}

ApiAnswer ApiClient::login(const std::string& user, const std::string& password) {
  if (user.empty()) return post("/api/login", "{\"anonymous\":true}");
  return post("/api/login", "{\"user\":\"" + user + "\",\"password\":\"" + password + "\"}");
}

std::vector<ApiEvent> ApiClient::events(const std::string& query, std::chrono::milliseconds timeout) {
  ApiAnswer answer = request("GET", "/api/events" + query, "", "", timeout);
  std::vector<ApiEvent> events;
  size_t pos = 0;
  const std::string& text = answer.body;
  while (pos < text.size()) {
    size_t end = text.find("\n\n", pos);
    // A last block without its empty line was cut off, and is dropped.
    if (end == std::string::npos) break;
    std::string block = text.substr(pos, end - pos);
    pos = end + 2;
    if (block.rfind(":", 0) == 0) continue;  // a keep-alive comment
    ApiEvent e;
    size_t at = 0;
    while (at < block.size()) {
      size_t eol = block.find('\n', at);
      if (eol == std::string::npos) eol = block.size();
      std::string line = block.substr(at, eol - at);
      at = eol + 1;
      // "id: 3", "event: state" and "data: {}" give id 3, type "state" and an empty object. A
      // later data line replaces an earlier one, and a parse error goes to the caller.
      if (line.rfind("id: ", 0) == 0) e.id = atol(line.c_str() + 4);
      if (line.rfind("event: ", 0) == 0) e.type = line.substr(7);
      if (line.rfind("data: ", 0) == 0) e.data = parseJson(line.substr(6));
    }
    events.push_back(std::move(e));
  }
  return events;
}

}  // namespace kelvane::testing
