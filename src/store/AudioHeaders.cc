#include "store/AudioHeaders.h"

#include <sys/stat.h>

#include <fstream>

#include "base/Exception.h"

namespace kelvane {

namespace {

constexpr int kEnd = -1;
constexpr int64_t kVorbisTailBytes = 16384;

int nextByte(std::istream& in) {
  std::istream::int_type c = in.get();
  return c == std::istream::traits_type::eof() ? kEnd : static_cast<unsigned char>(c);
}

int64_t fileSizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

std::ifstream openForReading(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Exception("Cannot open " + path);
  return in;
}

uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t readLE32(std::istream& in) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    int c = nextByte(in);
    if (c == kEnd) throw Exception("Unexpected end of input stream");
    value |= static_cast<uint32_t>(c) << (8 * i);
  }
  return value;
}

// Reads up to the end of the next occurrence of pattern. A mismatching byte
// starts a new match only when it is the pattern's first character (neither
// pattern repeats its first character, so nothing else can be a start).
// *before is the byte read just before the match (kEnd at the start of the
// stream). Returns false at the end of the stream.
bool findPattern(std::istream& in, const std::string& pattern, int* before) {
  size_t matched = 0;
  int last = kEnd;
  int start = kEnd;
  for (;;) {
    int c = nextByte(in);
    if (c == kEnd) return false;
    if (c == static_cast<unsigned char>(pattern[matched])) {
      if (matched == 0) start = last;
      ++matched;
      if (matched == pattern.size()) {
        *before = start;
        return true;
      }
    } else if (c == static_cast<unsigned char>(pattern[0])) {
      start = last;
      matched = 1;
    } else {
      matched = 0;
    }
    last = c;
  }
}

// kbit/s by [table][bitrate index]; index 0 (free format) is counted as 1.
// Tables: MPEG-1 Layer I, II, III; MPEG-2 (lower sampling rates) Layer I,
// Layer II and III.
constexpr int kBitrates[5][15] = {
    {1, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {1, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {1, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {1, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {1, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};

int bitrateOf(int mpegVersion, int layer, int index) {
  if (layer == 0) return 0;  // reserved layer code: no table row
  int table = mpegVersion == 1 ? layer - 1 : (layer == 1 ? 3 : 4);
  return kBitrates[table][index];
}

bool endsWith(const std::string& text, const char* suffix) {
  std::string s(suffix);
  return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}

}  // namespace

void readWavHeader(WavInfo& info, std::istream& in) {
  unsigned char h[44];
  in.read(reinterpret_cast<char*>(h), sizeof h);
  if (in.gcount() != static_cast<std::streamsize>(sizeof h) ||
      std::string_view(reinterpret_cast<char*>(h), 4) != "RIFF" ||
      std::string_view(reinterpret_cast<char*>(h) + 8, 4) != "WAVE") {
    throw Exception("is not a WAV");
  }
  info.format = le16(h + 20);
  if (info.format != 1) throw Exception("has an invalid format");
  info.channels = le16(h + 22);
  info.sampleRate = static_cast<int32_t>(le32(h + 24));
  info.byteRate = static_cast<int32_t>(le32(h + 28));
  info.blockAlign = le16(h + 32);
  info.dataSize = le32(h + 40);
}

void readWavHeader(WavInfo& info, const std::string& path) {
  std::ifstream in = openForReading(path);
  readWavHeader(info, in);
}

void readMp3Header(Mp3Info& info, std::istream& in, int64_t fileSize) {
  for (;;) {
    int c = nextByte(in);
    if (c == kEnd) throw Exception("is not a MP3");
    if (c != 0xFF) continue;
    // A frame starts with 11 set sync bits; only MPEG-1 and MPEG-2 (the
    // twelfth bit set too) are recognised. The byte after 0xFF is never
    // taken as the start of another sync.
    int b1 = nextByte(in);
    if (b1 == kEnd || b1 < 0xF0) continue;
    int b2 = nextByte(in);
    if (b2 == kEnd) throw Exception("is not a MP3");
    if (b2 >= 0xF0) continue;  // bitrate index 15 is invalid
    int b3 = nextByte(in);
    if (b3 == kEnd) throw Exception("is not a MP3");

    info.mpegVersion = (b1 & 0x08) ? 1 : 2;
    switch (b1 & 0x06) {
      case 0x06:
        info.layer = 1;
        break;
      case 0x04:
        info.layer = 2;
        break;
      case 0x02:
        info.layer = 3;
        break;
      default:
        info.layer = 0;
        break;
    }
    info.bitrate = bitrateOf(info.mpegVersion, info.layer, b2 >> 4);
    static constexpr int kRates[2][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}};
    int rateCode = (b2 & 0x0C) >> 2;
    info.sampleRate = rateCode == 3 ? -1 : kRates[info.mpegVersion == 1 ? 0 : 1][rateCode];
    info.channels = (b3 & 0xC0) == 0xC0 ? 1 : 2;
    info.fileSize = fileSize;
    info.byteRate = info.bitrate * 125;
    return;
  }
}

void readMp3Header(Mp3Info& info, const std::string& path) {
  std::ifstream in = openForReading(path);
  readMp3Header(info, in, fileSizeOf(path));
}

void readVorbisHeader(VorbisInfo& info, std::istream& in, int64_t fileSize) {
  info.fileSize = fileSize;
  // The identification header is packet type 1 followed by "vorbis".
  for (;;) {
    int before = kEnd;
    if (!findPattern(in, "vorbis", &before)) throw Exception("no Vorbis identification header");
    if (before == 1) break;
  }
  info.vorbisVersion = readLE32(in);
  if (info.vorbisVersion > 0) {
    throw Exception("unknown vorbis_version " + std::to_string(info.vorbisVersion));
  }
  int channels = nextByte(in);
  if (channels == kEnd) throw Exception("Unexpected end of input stream");
  info.channels = channels;
  info.sampleRate = static_cast<int32_t>(readLE32(in));

  // Only the tail can hold the last page; a short file is scanned on from
  // the end of the identification header.
  if (fileSize - kVorbisTailBytes >= 0) {
    std::streampos here = in.tellg();
    in.seekg(fileSize - kVorbisTailBytes, std::ios::beg);
    if (!in) {
      in.clear();
      in.seekg(here);
    }
  }
  // Each page: "OggS", version 0, header type, 64-bit granule position.
  static const std::string kCapture("OggS\0", 5);
  for (;;) {
    int before = kEnd;
    if (!findPattern(in, kCapture, &before)) return;
    int type = nextByte(in);
    if (type == kEnd) return;
    uint64_t granule = 0;
    for (int i = 0; i < 8; ++i) {
      int c = nextByte(in);
      if (c == kEnd) return;
      granule |= static_cast<uint64_t>(c) << (8 * i);
    }
    if (type & 0x06) info.totalSamples = static_cast<int64_t>(granule);
  }
}

void readVorbisHeader(VorbisInfo& info, const std::string& path) {
  int64_t size = fileSizeOf(path);
  std::ifstream in = openForReading(path);
  readVorbisHeader(info, in, size);
}

int64_t playingSeconds(const WavInfo& info) {
  return info.byteRate > 0 ? static_cast<int64_t>(info.dataSize) / info.byteRate : 0;
}

int64_t playingSeconds(const Mp3Info& info) { return info.byteRate > 0 ? info.fileSize / info.byteRate : 0; }

int64_t playingSeconds(const VorbisInfo& info) {
  return info.sampleRate > 0 ? info.totalSamples / info.sampleRate : 0;
}

std::string audioListSuffix(const std::string& name, const std::string& path) {
  try {
    if (endsWith(name, ".mp3") || endsWith(name, ".MP3")) {
      Mp3Info info;
      readMp3Header(info, path);
      return " MP3 " + std::to_string(playingSeconds(info));
    }
    if (endsWith(name, ".ogg") || endsWith(name, ".OGG")) {
      VorbisInfo info;
      readVorbisHeader(info, path);
      return " OGG " + std::to_string(playingSeconds(info));
    }
    if (endsWith(name, ".wav") || endsWith(name, ".WAV")) {
      WavInfo info;
      readWavHeader(info, path);
      return " WAV " + std::to_string(playingSeconds(info));
    }
  } catch (const Exception&) {
    // An unreadable header leaves the suffix out.
  }
  return "";
}

}  // namespace kelvane
