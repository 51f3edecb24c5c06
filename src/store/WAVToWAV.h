// WAVToWAV: the converter of WAV tracks; sox turns any WAV (rate, channels,
// sample size) into raw 44100 Hz 16-bit signed stereo, also one that is in
// CD format already. Owned and used like every AudioToWAV.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/AudioToWAV.h"

namespace kelvane {

class WAVToWAV : public AudioToWAV {
 public:
  /// Lowest sample rate taken: below it no CD audio conversion makes sense,
  /// and the output would be hundreds of times the upload.
  static constexpr uint32_t kMinSampleRate = 8000;

  /// Starts soxPath on standard input.
  explicit WAVToWAV(const std::string& soxPath);
  static std::vector<Stage> stages(const std::string& soxPath);

  /// The format chunk of a WAV's first bytes, as far as they hold it.
  struct Format {
    bool found = false;
    int format = 0;  // 1: PCM
    int channels = 0;
    uint32_t sampleRate = 0;
    int bitsPerSample = 0;
  };
  static Format formatOf(std::string_view start);

 protected:
  /// Refuses bytes without a RIFF WAVE header (as not audio), a rate below
  /// kMinSampleRate or no channels; for PCM bounds
  /// the output by the input's own byte rate.
  void checkStart(std::string_view bytes) override;
};

}  // namespace kelvane
