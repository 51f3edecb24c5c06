#include "store/WAVToWAV.h"

namespace kelvane {

std::vector<AudioToWAV::Stage> WAVToWAV::stages(const std::string& soxPath) {
  // sox 14 asks for the sample size with "-b 16 -e signed-integer"; the old
  // "-w" is refused as an invalid option.
  return {
      {soxPath,
       {"-t", ".wav", "-", "-t", ".raw", "-r", "44100", "-b", "16", "-e", "signed-integer", "-c", "2", "-"}}};
}

WAVToWAV::WAVToWAV(const std::string& soxPath) : AudioToWAV(stages(soxPath)) {}

namespace {

uint32_t le(std::string_view bytes, size_t at, int size) {
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i)
    v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

}  // namespace

WAVToWAV::Format WAVToWAV::formatOf(std::string_view start) {
  Format f;
  if (start.size() < 12 || start.substr(0, 4) != "RIFF" || start.substr(8, 4) != "WAVE") return f;
  // Chunks: id, 32-bit size, contents padded to an even length.
  for (size_t at = 12; at + 8 <= start.size();) {
    const uint32_t size = le(start, at + 4, 4);
    if (start.substr(at, 4) == "fmt ") {
      if (size < 16 || at + 8 + 16 > start.size()) return f;
      f.found = true;
      f.format = static_cast<int>(le(start, at + 8, 2));
      f.channels = static_cast<int>(le(start, at + 10, 2));
      f.sampleRate = le(start, at + 12, 4);
      f.bitsPerSample = static_cast<int>(le(start, at + 22, 2));
      return f;
    }
    const uint64_t next = static_cast<uint64_t>(at) + 8 + size + (size & 1);
    if (next > start.size()) return f;
    at = static_cast<size_t>(next);
  }
  return f;
}

void WAVToWAV::checkStart(std::string_view bytes) {
  // sox is told its input is a WAV: without a RIFF (or RF64) WAVE header
  // it decodes nothing, and the track would be a silent one of no length.
  if (bytes.size() >= 12 &&
      ((bytes.substr(0, 4) != "RIFF" && bytes.substr(0, 4) != "RF64") || bytes.substr(8, 4) != "WAVE")) {
    refuseAsNotAudio();
    return;
  }
  const Format f = formatOf(bytes);
  if (!f.found) return;  // sox decides; the output bound still holds
  if (f.sampleRate < kMinSampleRate || f.channels < 1) {
    refuse();
    return;
  }
  if (f.format == 1 && f.bitsPerSample >= 8) {
    const double inputPerSecond = static_cast<double>(f.sampleRate) * f.channels * (f.bitsPerSample / 8);
    setOutputPerInputByte(static_cast<double>(kCdBytesPerSecond) / inputPerSecond);
  }
}

}  // namespace kelvane
