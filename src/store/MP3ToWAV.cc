/*
 * Gives AudioToWAV a one-stage chain: mpg123 reads standard input ("-") and writes raw samples to
 * standard output.
 */
#include "store/MP3ToWAV.h"

namespace kelvane {

std::vector<AudioToWAV::Stage> MP3ToWAV::stages(const std::string& mpg123Path) {
  return {{mpg123Path, {"-q", "-r", "44100", "-s", "--stereo", "-"}}};
}

MP3ToWAV::MP3ToWAV(const std::string& mpg123Path) : AudioToWAV(stages(mpg123Path)) {}

}  // namespace kelvane
