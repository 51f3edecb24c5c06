// UploadPipe: the pipe through which an upload's bytes go from the
// connection to the file with splice(2), made for one upload and closed
// after it (so an idle connection holds no pipe buffers). Owned by the
// copying thread.
#pragma once

#include <cstddef>

#include "base/UniqueFd.h"

namespace kelvane {

class UploadPipe {
 public:
  /// The room asked for: one piece of an upload.
  static constexpr size_t kWanted = 1 << 20;

  /// Makes the pipe with up to kWanted bytes of room (the system's
  /// pipe-max-size and the user's pipe limits may give less). A pipe that
  /// cannot be made has capacity 0.
  UploadPipe();
  UploadPipe(const UploadPipe&) = delete;
  UploadPipe& operator=(const UploadPipe&) = delete;

  int readFd() const { return read_.get(); }
  int writeFd() const { return write_.get(); }
  /// Bytes the pipe holds at most; 0 when there is no pipe.
  size_t capacity() const { return capacity_; }

 private:
  UniqueFd read_;
  UniqueFd write_;
  size_t capacity_ = 0;
};

}  // namespace kelvane
