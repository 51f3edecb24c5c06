// Audio file header readers (WAV, MP3, Ogg Vorbis) and the playing-time
// suffix that "list" shows for audio files. Pure functions over a byte
// stream, with thin wrappers that open a path; no shared state, any thread.
// The readers look at the first frame (MP3), the 44-byte header (WAV) or the
// identification header plus the last 16 KiB (Ogg Vorbis), never more.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

namespace kelvane {

/// The canonical 44-byte WAV header, as far as it is read.
struct WavInfo {
  int format = 0;          // 16-bit at offset 20; 1 is PCM
  int channels = 0;        // 16-bit at 22
  int32_t sampleRate = 0;  // 32-bit at 24
  int32_t byteRate = 0;    // 32-bit at 28
  int blockAlign = 0;      // 16-bit at 32
  uint32_t dataSize = 0;   // 32-bit at 40
};

/// The first MPEG audio frame header of a file.
struct Mp3Info {
  int channels = 0;
  int sampleRate = 0;  // -1 for the reserved rate code
  int byteRate = 0;    // bitrate * 125
  int64_t fileSize = 0;
  int mpegVersion = 0;  // 1 or 2
  int layer = 0;        // 1 to 3, 0 reserved
  int bitrate = 0;      // kbit/s; 1 for free format, 0 for the reserved layer
};

/// The Vorbis identification header and the total length.
struct VorbisInfo {
  int channels = 0;
  int32_t sampleRate = 0;
  int64_t fileSize = 0;
  int64_t totalSamples = 0;  // granule position of the last first/last page seen
  uint32_t vorbisVersion = 0;
};

/// Reads a WAV header from in. Throws "is not a WAV" (short, not RIFF WAVE)
/// or "has an invalid format" (not PCM).
void readWavHeader(WavInfo& info, std::istream& in);
/// Opens path (throws "Cannot open " + path) and reads its WAV header.
void readWavHeader(WavInfo& info, const std::string& path);

/// Scans in for the first MPEG-1/2 frame header; fileSize is stored as is.
/// Throws "is not a MP3" when there is none.
void readMp3Header(Mp3Info& info, std::istream& in, int64_t fileSize);
void readMp3Header(Mp3Info& info, const std::string& path);

/// Finds the identification header and the final granule position in the
/// last 16 KiB of a file of fileSize bytes. Throws "no Vorbis identification
/// header", "unknown vorbis_version " + n, "Unexpected end of input stream".
void readVorbisHeader(VorbisInfo& info, std::istream& in, int64_t fileSize);
void readVorbisHeader(VorbisInfo& info, const std::string& path);

/// Playing time in whole seconds; 0 when the divisor is not positive.
int64_t playingSeconds(const WavInfo& info);
int64_t playingSeconds(const Mp3Info& info);
int64_t playingSeconds(const VorbisInfo& info);

/// The suffix "list" appends for an audio file: " MP3 ", " OGG " or " WAV "
/// followed by the playing time, chosen by the name's ending (".mp3"/".MP3",
/// ".ogg"/".OGG", ".wav"/".WAV"). Empty for other names and when the header
/// of the file at path cannot be read.
std::string audioListSuffix(const std::string& name, const std::string& path);

}  // namespace kelvane
