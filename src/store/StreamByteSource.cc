#include "store/StreamByteSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/FileText.h"
#include "net/InputStream.h"

namespace kelvane {
namespace {

constexpr size_t kBouncePiece = 65536;

}  // namespace

StreamByteSource::StreamByteSource(InputStream& in) : in_(in) {
  struct stat st;
  spliceable_ = ::fstat(in.getDescriptor(), &st) == 0 && (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode));
}

bool StreamByteSource::canSplice() const {
  // Under a channel the descriptor carries the channel's records, not the
  // upload: the bytes must come through the stream.
  return spliceable_ && !in_.hasChannel();
}

size_t StreamByteSource::readSome(char* buf, size_t max) {
  size_t got = 0;
  while (got < max) {
    long n = in_.read(buf + got, max - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

size_t StreamByteSource::copyIntoPipe(int pipeFd, size_t max) {
  if (bounce_.empty()) bounce_.resize(kBouncePiece);
  long n = in_.read(bounce_.data(), std::min(max, bounce_.size()));
  if (n <= 0) return 0;
  return writeAll(pipeFd, std::string_view(bounce_.data(), static_cast<size_t>(n))) ? static_cast<size_t>(n)
                                                                                    : 0;
}

size_t StreamByteSource::spliceSome(int pipeFd, size_t max) {
  // Bytes the stream read ahead (with the command line) are not in the
  // socket any more.
  if (in_.buffered() > 0 || spliceRefused_) return copyIntoPipe(pipeFd, max);
  if (!in_.waitForInput()) return 0;
  for (;;) {
    ssize_t n = ::splice(in_.getDescriptor(), nullptr, pipeFd, nullptr, max, SPLICE_F_MOVE);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EINVAL) return 0;
    spliceRefused_ = true;
    return copyIntoPipe(pipeFd, max);
  }
}

}  // namespace kelvane
