// WAVToWAV: the converter of WAV tracks; sox turns any WAV (rate, channels,
// sample size) into raw 44100 Hz 16-bit signed stereo, also one that is in
// CD format already. Owned and used like every AudioToWAV.
#pragma once

#include <string>

#include "store/AudioToWAV.h"

namespace kelvane {

class WAVToWAV : public AudioToWAV {
 public:
  /// Starts soxPath on standard input.
  explicit WAVToWAV(const std::string& soxPath);
  static std::vector<Stage> stages(const std::string& soxPath);
};

}  // namespace kelvane
