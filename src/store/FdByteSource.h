// FdByteSource: a ByteSource that reads straight from a descriptor it does
// not own (an export file for a linked track, a pipe or socket in tests).
// Used by one thread.
#pragma once

#include <unistd.h>

#include <cerrno>

#include "store/ByteSource.h"

namespace kelvane {

class FdByteSource : public ByteSource {
 public:
  explicit FdByteSource(int fd) : fd_(fd) {}

  size_t readSome(char* buf, size_t max) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, max);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
  }

 private:
  int fd_;
};

}  // namespace kelvane
