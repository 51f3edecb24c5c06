// MP3ToWAV: the converter of MP3 tracks; mpg123 decodes the upload to raw
// 44100 Hz 16-bit stereo, resampling and upmixing any other rate or mode.
// Owned and used like every AudioToWAV.
#pragma once

#include <string>

#include "store/AudioToWAV.h"

namespace kelvane {

class MP3ToWAV : public AudioToWAV {
 public:
  /// Starts mpg123Path on standard input.
  explicit MP3ToWAV(const std::string& mpg123Path);
  /// The decoder chain.
  static std::vector<Stage> stages(const std::string& mpg123Path);
};

}  // namespace kelvane
