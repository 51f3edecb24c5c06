// DriveLock: an exclusive lock on one lock file, held while the object lives.
// It uses open-file-description locks (fcntl F_OFD_SETLKW), which exclude other
// processes and also other threads of this process, each lock owning its own
// descriptor. Owned by the scope that reads and rewrites a drive's state.
#pragma once

#include <string>

#include "base/UniqueFd.h"

namespace kelvane::vdrive {

class DriveLock {
 public:
  /// Creates path when missing and blocks until the lock is ours.
  /// Throws Exception when the file cannot be opened or locked.
  explicit DriveLock(const std::string& path);
  DriveLock(const DriveLock&) = delete;
  DriveLock& operator=(const DriveLock&) = delete;

 private:
  UniqueFd fd_;  // closing it releases the lock
};

}  // namespace kelvane::vdrive
