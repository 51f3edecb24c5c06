// OggToWAV: the converter of Ogg Vorbis tracks. ogg123 decodes the upload to
// a WAV stream at the source's own rate and channel count, and sox, reading
// ogg123's output, makes raw 44100 Hz 16-bit stereo of it. Both run as
// children without a shell. Owned and used like every AudioToWAV.
#pragma once

#include <string>

#include "store/AudioToWAV.h"

namespace kelvane {

class OggToWAV : public AudioToWAV {
 public:
  /// Starts ogg123Path on standard input, piped into soxPath.
  OggToWAV(const std::string& ogg123Path, const std::string& soxPath);
  static std::vector<Stage> stages(const std::string& ogg123Path, const std::string& soxPath);

 protected:
  /// Refuses bytes that do not begin with an Ogg page ("OggS"), which
  /// ogg123 cannot decode.
  void checkStart(std::string_view bytes) override;
};

}  // namespace kelvane
