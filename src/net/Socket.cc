#include "net/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kelvane {

namespace {

// The address as text, or empty for a family without one.
std::string addressText(const struct sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN];
  const void* where = nullptr;
  if (addr.ss_family == AF_INET)
    where = &reinterpret_cast<const struct sockaddr_in*>(&addr)->sin_addr;
  else if (addr.ss_family == AF_INET6)
    where = &reinterpret_cast<const struct sockaddr_in6*>(&addr)->sin6_addr;
  if (where != nullptr && inet_ntop(addr.ss_family, where, text, sizeof text) != nullptr) return text;
  return std::string();
}

}  // namespace

Socket::Socket(UniqueFd fd) : fd_(std::move(fd)), input_(fd_.get(), kBufferSize) {}

Socket::Socket(UniqueFd fd, const struct sockaddr_storage& peer) : Socket(std::move(fd)) {
  std::string text = addressText(peer);
  if (!text.empty()) {
    peerName_ = std::move(text);
    peerKnown_ = true;
  }
}

void Socket::setChannel(std::unique_ptr<Channel> channel) {
  channel_ = std::move(channel);
  input_.setChannel(channel_.get());
}

void Socket::sendAll(const std::string& text) {
  const char* bytes = text.data();
  size_t left = text.size();
  while (left > 0) {
    long n;
    if (channel_) {
      n = channel_->transmit(bytes, left);
      if (n == Channel::kWouldBlock) {
        Channel::waitFor(fd_.get(), channel_->waitEvents(), std::nullopt);
        continue;
      }
    } else {
      do {
        n = ::send(fd_.get(), bytes, left, MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return;
    bytes += n;
    left -= static_cast<size_t>(n);
  }
}

Socket::~Socket() {
  // Released: the descriptor is closed (its number may already be another
  // connection's), so the channel must not write its close note on it.
  if (!fd_.valid()) return;
  if (channel_) channel_->close();
  // Close gracefully: stop sending, then swallow what the peer still sends
  // until it closes or stays silent, so that it sees our last data instead
  // of a reset caused by unread input.
  ::shutdown(fd_.get(), SHUT_WR);
  using Clock = std::chrono::steady_clock;
  char discard[kBufferSize];
  for (;;) {
    // What has arrived (or the peer's close) is taken without a wait; the
    // poll runs only when there is nothing yet.
    ssize_t got;
    do {
      got = ::recv(fd_.get(), discard, sizeof discard, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got == 0) break;
    if (got > 0) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    struct pollfd p = {fd_.get(), POLLIN, 0};
    const auto deadline = Clock::now() + drainWait_;
    int r;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (r >= 0 || errno != EINTR) break;
    }
    if (r <= 0) break;
    ssize_t n;
    do {
      n = ::read(fd_.get(), discard, sizeof discard);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;
  }
  fd_.reset();
}

const std::string& Socket::getPeerName() {
  if (peerKnown_) return peerName_;
  struct sockaddr_storage addr;
  socklen_t len = sizeof addr;
  if (::getpeername(fd_.get(), reinterpret_cast<struct sockaddr*>(&addr), &len) == 0) {
    std::string text = addressText(addr);
    if (!text.empty()) peerName_ = std::move(text);
  }
  return peerName_;
}

}  // namespace kelvane
