// WavFile: the RIFF WAVE container of audio tracks: finding the PCM data of a
// track file, and the 44-byte header written in front of exported tracks.
// Pure functions on descriptors and bytes.
#pragma once

#include <string>

namespace kelvane::vdrive {

struct WavInfo {
  long long dataOffset = 0;  // where the PCM bytes begin
  long long dataBytes = 0;
  int channels = 0;
  int rate = 0;
  int bits = 0;
  /// 44100 Hz, 16 bit, stereo PCM: what a CD holds.
  bool cdAudio() const { return channels == 2 && rate == 44100 && bits == 16; }
};

class WavFile {
 public:
  /// Reads the chunks of the open file fd (size bytes long). name labels the
  /// messages. Throws Exception when it is not a PCM WAVE file.
  static WavInfo parse(int fd, long long size, const std::string& name);
  /// The 44-byte header of a CD audio file with dataBytes of PCM.
  static std::string cdHeader(long long dataBytes);
};

}  // namespace kelvane::vdrive
