/*
 * Speaks the line-based burn protocol over a blocking socket for tests. Received bytes gather in
 * one buffer from which readLine cuts lines; readReply collects those up to a final line, and the
 * command functions send first and then read. Replies carry no tag, so each must be read before
 * the next command's reply can be told apart.
 */
#include "testing/ProtocolClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

namespace kelvane::testing {
namespace {
using Clock = std::chrono::steady_clock;
}

ProtocolClient::ProtocolClient(int port, Mode mode) {
  fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  if (mode == Mode::Klvp) sendRaw("KLVP / HTTP/1.0\r\n\r\n");
  // Thirty seconds leaves room for the server's wait in Silent mode.
  if (mode != Mode::None) greeting_ = readReply(std::chrono::seconds(30));
}

ProtocolClient::ProtocolClient(UniqueFd connected) : fd_(std::move(connected)) {
  greeting_ = readReply(std::chrono::seconds(30));
}

// The blank matters: "OK done" is final, "OKAY" is not.
bool ProtocolClient::isFinal(const std::string& line) {
  return line == "OK" || line == "ERR" || line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0;
}

void ProtocolClient::sendRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    done += static_cast<size_t>(n);
  }
}

std::optional<std::string> ProtocolClient::readLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the clock or the socket, so lines already received are
    // returned even with a zero timeout or after the stream has ended.
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (eof_ || !fd_.valid()) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_.get(), POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
    // A receive error counts as end of stream too. Bytes without a line end stay in the buffer and
    // are not returned.
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> ProtocolClient::readReply(std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  // One deadline covers the whole reply, so a server that keeps sending lines cannot extend it
  // line by line.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto line = readLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) {
      lines.push_back(eof_ ? "<eof>" : "<timeout>");
      return lines;
    }
    lines.push_back(*line);
    if (isFinal(*line)) return lines;
  }
}

std::vector<std::string> ProtocolClient::command(const std::string& line, std::chrono::milliseconds timeout) {
  sendLine(line);
  return readReply(timeout);
}

std::string ProtocolClient::final(const std::string& line, std::chrono::milliseconds timeout) {
  // back() is valid because readReply returns at least one entry, a line or a marker.
  return command(line, timeout).back();
}

bool ProtocolClient::waitForClose(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Lines still arriving are read and dropped. A missing line alone may be a timeout, so eof_
    // decides.
    if (!readLine(left) && eof_) return true;
  }
  return eof_;
}

}  // namespace kelvane::testing
