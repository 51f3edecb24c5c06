#include "store/WAVToWAV.h"

namespace kelvane {

std::vector<AudioToWAV::Stage> WAVToWAV::stages(const std::string& soxPath) {
  // sox 14 asks for the sample size with "-b 16 -e signed-integer"; the old
  // "-w" is refused as an invalid option.
  return {{soxPath,
           {"-t", ".wav", "-", "-t", ".raw", "-r", "44100", "-b", "16", "-e", "signed-integer",
            "-c", "2", "-"}}};
}

WAVToWAV::WAVToWAV(const std::string& soxPath) : AudioToWAV(stages(soxPath)) {}

}  // namespace kelvane
