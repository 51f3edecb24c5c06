/*
 * Opens the lock file and then waits for an exclusive lock on it.
 */
#include "vdrive/DriveLock.h"

#include <fcntl.h>

#include <cerrno>

#include "base/Exception.h"

namespace kelvane::vdrive {

DriveLock::DriveLock(const std::string& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
  if (!fd_) throw Exception::fromErrno("cannot open lock file " + path);
  // Zeroed start and length cover the whole file, and open-file-description locks require l_pid to
  // be 0.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  while (fcntl(fd_.get(), F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) throw Exception::fromErrno("cannot lock " + path);
  }
}

}  // namespace kelvane::vdrive
