/*
 * Passes on read(2)'s result: 0 at end of input, -1 for errors other than EINTR.
 */
#include "store/FdAudioInput.h"

#include <unistd.h>

#include <cerrno>

namespace kelvane {

long FdAudioInput::read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

}  // namespace kelvane
