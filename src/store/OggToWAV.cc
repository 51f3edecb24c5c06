#include "store/OggToWAV.h"

namespace kelvane {

std::vector<AudioToWAV::Stage> OggToWAV::stages(const std::string& ogg123Path, const std::string& soxPath) {
  // ogg123's raw output would keep the source's rate and channels without
  // saying which they are; its WAV output tells sox.
  return {
      {ogg123Path, {"-d", "wav", "-f", "-", "-q", "-"}},
      {soxPath,
       {"-t", ".wav", "-", "-t", ".raw", "-r", "44100", "-b", "16", "-e", "signed-integer", "-c", "2", "-"}}};
}

OggToWAV::OggToWAV(const std::string& ogg123Path, const std::string& soxPath)
    : AudioToWAV(stages(ogg123Path, soxPath)) {}

void OggToWAV::checkStart(std::string_view bytes) {
  if (bytes.size() >= 4 && bytes.substr(0, 4) != "OggS") refuseAsNotAudio();
}

}  // namespace kelvane
