#include "net/InputStream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/Channel.h"

namespace kelvane {

namespace {
// Extra room kept beyond a mark's limit so that a refill can still read.
constexpr size_t kMarkSlack = 1024;
}  // namespace

InputStream::InputStream(int fd, size_t size) : fd_(fd), buffer_(size > 0 ? size : 1) {}

std::optional<std::chrono::steady_clock::time_point> InputStream::waitLimit() const {
  std::optional<std::chrono::steady_clock::time_point> until = deadline_;
  if (idleTimeout_) {
    auto idle = std::chrono::steady_clock::now();
    if (!idleExpired_) idle += *idleTimeout_;
    if (!until || idle < *until) until = idle;
  }
  return until;
}

bool InputStream::readableBeforeDeadline() const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = waitLimit().value_or(Clock::time_point::max());
  struct pollfd p = {fd_, POLLIN, 0};
  for (;;) {
    // Rounded up: a wait that ends before its limit would count as passed
    // while the deadline still lies ahead (callers check it again).
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    int r =
        ::poll(&p, 1, left.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)) : 0);
    if (r > 0) return true;
    if (r == 0) {
      if (Clock::now() < until) continue;  // woken early
      if (idleTimeout_) idleExpired_ = true;
      return false;
    }
    if (errno != EINTR) return true;  // the read reports the problem
  }
}

void InputStream::makeRoom() {
  if (markPosition_ >= 0 && position_ - static_cast<size_t>(markPosition_) <= markLimit_ &&
      count_ - static_cast<size_t>(markPosition_) < buffer_.size()) {
    size_t mark = static_cast<size_t>(markPosition_);
    if (mark > 0) {
      memmove(buffer_.data(), buffer_.data() + mark, count_ - mark);
      count_ -= mark;
      position_ -= mark;
      markPosition_ = 0;
    }
  } else {
    markPosition_ = -1;
    count_ = 0;
    position_ = 0;
  }
}

int InputStream::receiveWaiting() {
  if (!maybeSocket_) return -1;
  ssize_t n;
  do {
    n = ::recv(fd_, buffer_.data() + count_, buffer_.size() - count_, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    count_ += static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) return 0;
  if (errno == ENOTSOCK) {
    maybeSocket_ = false;
    return -1;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
}

bool InputStream::fillFromChannel() {
  for (;;) {
    long n = channel_->receive(reinterpret_cast<char*>(buffer_.data()) + count_, buffer_.size() - count_);
    if (n > 0) {
      count_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (!channelReadyForData()) return false;
  }
}

bool InputStream::channelReadyForData() {
  if (channelReady(waitLimit())) return true;
  if (idleTimeout_) idleExpired_ = true;
  return false;
}

bool InputStream::channelReady(std::optional<std::chrono::steady_clock::time_point> deadline) {
  return Channel::waitFor(fd_, channel_->waitEvents(), deadline);
}

bool InputStream::fill() {
  makeRoom();
  if (idleExpired_) return false;  // the body stalled: it is over
  if (channel_) return fillFromChannel();
  if (deadline_ || idleTimeout_) {
    // Mostly the bytes are there already: a socket is asked without waiting
    // first, and only when it has nothing the poll up to the deadline runs.
    if (int got = receiveWaiting(); got >= 0) return got > 0;
    if (!readableBeforeDeadline()) return false;
  }
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data() + count_, buffer_.size() - count_);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  count_ += static_cast<size_t>(n);
  return true;
}

int InputStream::read() {
  if (position_ >= count_ && !fill()) return -1;
  return buffer_[position_++];
}

long InputStream::read(char* dst, size_t len) {
  if (len == 0) return 0;
  if (position_ >= count_ && markPosition_ < 0 && len >= buffer_.size()) {
    // A large read (an upload block) goes straight into its place: passing
    // it through the buffer would copy every byte once more, and cost a
    // system call per buffer's worth.
    if (idleExpired_) return -1;
    if (channel_) {
      for (;;) {
        long n = channel_->receive(dst, len);
        if (n > 0) return n;
        if (n == 0 || !channelReadyForData()) return -1;
      }
    }
    count_ = position_ = 0;
    if ((deadline_ || idleTimeout_) && !readableBeforeDeadline()) return -1;
    ssize_t n;
    do {
      n = ::read(fd_, dst, len);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<long>(n) : -1;
  }
  if (position_ >= count_ && !fill()) return -1;
  size_t n = count_ - position_;
  if (n > len) n = len;
  memcpy(dst, buffer_.data() + position_, n);
  position_ += n;
  return static_cast<long>(n);
}

int InputStream::peek() {
  if (position_ >= count_ && !fill()) return -1;
  return buffer_[position_];
}

std::string InputStream::takeBuffered() {
  std::string bytes(reinterpret_cast<const char*>(buffer_.data()) + position_, count_ - position_);
  count_ = position_ = 0;
  markPosition_ = -1;
  return bytes;
}

void InputStream::mark(size_t limit) {
  if (limit + kMarkSlack > buffer_.size()) {
    std::vector<unsigned char> bigger(limit + kMarkSlack);
    memcpy(bigger.data(), buffer_.data(), count_);
    buffer_.swap(bigger);
  }
  markPosition_ = static_cast<long>(position_);
  markLimit_ = limit;
}

void InputStream::reset() {
  if (markPosition_ < 0) return;
  if (position_ - static_cast<size_t>(markPosition_) > markLimit_) {
    markPosition_ = -1;
    return;
  }
  position_ = static_cast<size_t>(markPosition_);
}

bool InputStream::waitForInput() {
  if (position_ < count_ || (!deadline_ && !idleTimeout_)) return true;
  return readableBeforeDeadline();
}

bool InputStream::available(int ms) {
  if (position_ < count_) return true;
  // A browser's request is mostly there when its connection is accepted:
  // taking it at once spares the poll. The end of the data or a failing
  // socket count as available, as with poll: the read reports them.
  makeRoom();
  using Clock = std::chrono::steady_clock;
  if (channel_) {
    // Readable is not enough: the bytes may be half a record, or no data
    // at all (a session's own messages). Only decoded data counts.
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      long n = channel_->receive(reinterpret_cast<char*>(buffer_.data()) + count_, buffer_.size() - count_);
      if (n > 0) count_ += static_cast<size_t>(n);
      if (n != Channel::kWouldBlock) return true;  // data, or an end the read reports
      if (!channelReady(deadline)) return false;
    }
  }
  if (receiveWaiting() >= 0) return true;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  // poll, not a fixed-size descriptor set: any descriptor number works.
  struct pollfd p = {fd_, POLLIN, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;
  }
}

}  // namespace kelvane
