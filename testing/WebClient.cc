/*
 * Carries out one HTTP exchange per call: connect, send the request, collect bytes until the
 * server closes, then split the answer into header, body and status. A single deadline, set at the
 * start, limits both the connection attempts and the reading. Failures are not thrown; they show
 * as an empty or partial WebAnswer.
 */
#include "testing/WebClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/UniqueFd.h"

namespace kelvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

UniqueFd connectUntil(int port, Clock::time_point deadline) {
  for (;;) {
    // Each attempt takes a new socket, as one whose connect failed can't be relied on for another
    // try.
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (Clock::now() > deadline) return UniqueFd();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

WebAnswer webExchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
  WebAnswer answer;
  auto deadline = Clock::now() + timeout;
  UniqueFd fd = connectUntil(port, deadline);
  if (!fd) return answer;
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A failed send ends only the sending; whatever the server has already answered is still read.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string all;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  size_t end = all.find("\r\n\r\n");
  // Without an empty line end is npos, so everything received counts as header and the body stays
  // empty.
  answer.header = all.substr(0, end);
  answer.body = end == std::string::npos ? "" : all.substr(end + 4);
  // In "HTTP/1.0 200 OK" the code starts at index 9, after the eight characters of the version and
  // a blank; atoi stops at the next blank and gives 200.
  if (all.rfind("HTTP/", 0) == 0 && all.size() > 12) answer.status = atoi(all.c_str() + 9);
  return answer;
}

WebAnswer webGet(int port, const std::string& uri, const std::string& headers,
                 std::chrono::milliseconds timeout) {
  return webExchange(port, "GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n", timeout);
}

}  // namespace kelvane::testing
