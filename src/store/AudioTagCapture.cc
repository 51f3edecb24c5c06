/*
 * Copies the bytes that pass through the tap into a capped head string and a ring of the latest
 * kTailBytes, which tail() puts back into stream order.
 */
#include "store/AudioTagCapture.h"

#include <algorithm>

namespace kelvane {

size_t AudioTagCapture::Tap::readSome(char* buf, size_t max) {
  const size_t n = source_.readSome(buf, max);
  capture_.take(buf, n);
  return n;
}

void AudioTagCapture::take(const char* bytes, size_t n) {
  if (head_.size() < kHeadBytes) head_.append(bytes, std::min(n, kHeadBytes - head_.size()));
  if (n >= kTailBytes) {
    ring_.assign(bytes + n - kTailBytes, kTailBytes);
    ringPos_ = 0;
    return;
  }
  if (ring_.size() < kTailBytes) {
    const size_t room = std::min(n, kTailBytes - ring_.size());
    ring_.append(bytes, room);
    bytes += room;
    n -= room;
  }
  for (size_t i = 0; i < n; ++i) {
    // Bytes are left over here only when the ring is full, so ringPos_ is the oldest byte, the
    // next one to overwrite.
    ring_[ringPos_] = bytes[i];
    ringPos_ = (ringPos_ + 1) % kTailBytes;
  }
}

std::string AudioTagCapture::tail() const {
  if (ring_.size() < kTailBytes) return ring_;
  return ring_.substr(ringPos_) + ring_.substr(0, ringPos_);
}

}  // namespace kelvane
