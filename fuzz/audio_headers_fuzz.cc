// The audio header readers on arbitrary file contents: WAV, MP3 (first
// frame) and Ogg Vorbis (identification header and last pages), with the
// playing times and the list suffixes built from them.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "base/Exception.h"
#include "fuzz/FuzzSupport.h"
#include "store/AudioHeaders.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    std::istringstream in(bytes);
    WavInfo wav;
    readWavHeader(wav, in);
    (void)playingSeconds(wav);
  } catch (const Exception&) {
  }
  try {
    std::istringstream in(bytes);
    Mp3Info mp3;
    readMp3Header(mp3, in, static_cast<int64_t>(size));
    (void)playingSeconds(mp3);
  } catch (const Exception&) {
  }
  for (int64_t claimed : {static_cast<int64_t>(size), static_cast<int64_t>(size) + 100000, int64_t{0}}) {
    try {
      std::istringstream in(bytes);
      VorbisInfo ogg;
      readVorbisHeader(ogg, in, claimed);
      (void)playingSeconds(ogg);
    } catch (const Exception&) {
    }
  }
  // The path wrappers as "list" uses them.
  const std::string path = fuzz::scratch().file("track");
  testing::writeFile(path, bytes);
  for (const char* name : {"a.wav", "a.MP3", "a.ogg"}) (void)audioListSuffix(name, path);
  return 0;
}
