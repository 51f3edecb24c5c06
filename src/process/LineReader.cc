#include "process/LineReader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/Exception.h"

namespace kelvane {
namespace {

constexpr char kLineFeed = 10;
constexpr char kCarriageReturn = 13;
constexpr char kBackspace = 8;

bool isLineEnd(char c) { return c == kLineFeed || c == kCarriageReturn || c == kBackspace; }

}  // namespace

LineReader::LineReader(int fd) : fd_(fd) {}

long LineReader::findLineEnd() {
  // A CR or LF that ended the previous line at the very end of the buffer
  // may have its LF partner arrive with the next read: still one line end.
  if (skipLineFeed_ && fill_ > 0) {
    skipLineFeed_ = false;
    if (buffer_[0] == kLineFeed) consume(1);
  }
  // Likewise the rest of a run of backspaces split by a read.
  if (afterBackspace_ && fill_ > 0) {
    afterBackspace_ = false;
    size_t n = 0;
    while (n < fill_ && buffer_[n] == kBackspace) {
      ++n;
      if (lineLength_ > 0) --lineLength_;
    }
    if (n > 0) consume(n);
    if (n == fill_ && n > 0) afterBackspace_ = true;
  }
  for (; scan_ < fill_; ++scan_) {
    if (isLineEnd(buffer_[scan_])) return static_cast<long>(scan_);
  }
  if (fill_ == kBufferSize) return static_cast<long>(kBufferSize);
  return -1;
}

void LineReader::consume(size_t count) {
  memmove(buffer_, buffer_ + count, fill_ - count);
  fill_ -= count;
  scan_ = 0;
}

void LineReader::fill(int timeoutSeconds) {
  if (timeoutSeconds > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw TimeoutError();
      struct pollfd p = {fd_, POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) break;  // let the read report the failure
    }
  }
  ssize_t n;
  do {
    n = read(fd_, buffer_ + fill_, kBufferSize - fill_);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    endOfFile_ = true;
  } else {
    fill_ += static_cast<size_t>(n);
  }
}

bool LineReader::hasLine() { return endOfFile_ || findLineEnd() >= 0; }

std::optional<std::string> LineReader::readLine(int timeoutSeconds) {
  long end;
  while ((end = findLineEnd()) < 0 && !endOfFile_) fill(timeoutSeconds);
  if (fill_ == 0) return std::nullopt;
  if (end < 0) end = static_cast<long>(fill_);  // last line without line end

  size_t length = static_cast<size_t>(end);
  line_.resize(lineLength_);
  line_.append(buffer_, std::min(length, kMaxLineLength - line_.size()));

  size_t consumed = length;
  if (length < fill_ && buffer_[length] == kBackspace) {
    // Redraw: the line keeps its text, the next one is written over it.
    lineLength_ = line_.size();
    while (consumed < fill_ && buffer_[consumed] == kBackspace) {
      ++consumed;
      if (lineLength_ > 0) --lineLength_;
    }
    afterBackspace_ = consumed == fill_ && !endOfFile_;
  } else {
    lineLength_ = 0;
    if (length < fill_) {
      ++consumed;
      if (consumed < fill_) {
        if (buffer_[consumed] == kLineFeed) ++consumed;
      } else if (!endOfFile_) {
        skipLineFeed_ = true;
      }
    }
  }
  consume(consumed);
  return line_;
}

}  // namespace kelvane
