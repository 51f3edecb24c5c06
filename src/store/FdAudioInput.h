// FdAudioInput: an AudioInput over a descriptor it does not own (an open
// source file of the export directory, or a pipe in tests). One thread.
#pragma once

#include "store/AudioInput.h"

namespace kelvane {

class FdAudioInput : public AudioInput {
 public:
  explicit FdAudioInput(int fd) : fd_(fd) {}
  /// One read(2), repeated when interrupted by a signal.
  long read(char* buffer, size_t size) override;

 private:
  int fd_;
};

}  // namespace kelvane
