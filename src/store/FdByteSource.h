// FdByteSource: a ByteSource that reads straight from a descriptor it does
// not own (an export file for a linked track, a pipe or socket in tests).
// Sockets, pipes and plain files can also be spliced from. Used by one
// thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store/ByteSource.h"

namespace kelvane {

class FdByteSource : public ByteSource {
 public:
  explicit FdByteSource(int fd) : fd_(fd) {
    struct stat st;
    spliceable_ =
        ::fstat(fd, &st) == 0 && (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode));
  }

  size_t readSome(char* buf, size_t max) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, max);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
  }

  bool canSplice() const override { return spliceable_; }

  size_t spliceSome(int pipeFd, size_t max) override {
    for (;;) {
      ssize_t n = ::splice(fd_, nullptr, pipeFd, nullptr, max, SPLICE_F_MOVE);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
  }

 private:
  int fd_;
  bool spliceable_ = false;
};

}  // namespace kelvane
