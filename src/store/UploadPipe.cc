#include "store/UploadPipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace kelvane {

UploadPipe::UploadPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  read_.reset(fds[0]);
  write_.reset(fds[1]);
  // Refused beyond pipe-max-size or over the user's pipe allowance; the
  // pipe then keeps the room it has.
  ::fcntl(write_.get(), F_SETPIPE_SZ, static_cast<int>(kWanted));
  int size = ::fcntl(write_.get(), F_GETPIPE_SZ);
  capacity_ = size > 0 ? static_cast<size_t>(size) : 0;
}

}  // namespace kelvane
