/*
 * Walks the chunks of a RIFF WAVE file by absolute offset until it reaches the sample data, and
 * builds the matching header for CD audio. The parser must meet the format chunk before the data
 * chunk, where it stops. Numbers pass through byte-wise little-endian helpers, so the host's byte
 * order does not matter.
 */
#include "vdrive/WavFile.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "base/Exception.h"

namespace kelvane::vdrive {

namespace {

uint32_t le32(const unsigned char* p) {
  // The top byte is widened first: as a promoted int, 0x80 or more shifted by 24 would not fit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

// Leaves the descriptor's file position alone; a short read counts as failure.
bool readAt(int fd, void* buf, size_t n, long long offset) {
  return pread(fd, buf, n, offset) == static_cast<ssize_t>(n);
}

}  // namespace

WavInfo WavFile::parse(int fd, long long size, const std::string& name) {
  unsigned char head[12];
  if (!readAt(fd, head, sizeof head, 0) || memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0)
    throw Exception("'" + name + "' is not a WAVE file");
  WavInfo info;
  bool haveFormat = false;
  long long pos = 12;
  while (pos + 8 <= size) {
    unsigned char chunk[8];
    if (!readAt(fd, chunk, sizeof chunk, pos)) break;
    long long length = le32(chunk + 4);
    if (memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char fmt[16];
      if (length < 16 || !readAt(fd, fmt, sizeof fmt, pos + 8))
        throw Exception("'" + name + "' has a broken format chunk");
      if (le16(fmt) != 1) throw Exception("'" + name + "' is not PCM audio");
      info.channels = le16(fmt + 2);
      info.rate = static_cast<int>(le32(fmt + 4));
      info.bits = le16(fmt + 14);
      haveFormat = true;
    } else if (memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) throw Exception("'" + name + "' has its data before its format");
      info.dataOffset = pos + 8;
      // Writers that stream often leave the length open (0 or all ones).
      long long rest = size - info.dataOffset;
      // An oversized length is cut to what the file holds: with data at 44 in a 1044-byte file,
      // 0xffffffff gives 1000.
      info.dataBytes = (length == 0 || length > rest) ? rest : length;
      return info;
    }
    // Chunks are padded to even length: a 5-byte body advances pos by 14.
    pos += 8 + length + (length & 1);
  }
  throw Exception("'" + name + "' holds no audio data");
}

std::string WavFile::cdHeader(long long dataBytes) {
  std::string h = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36.
  put32(h, static_cast<uint32_t>(36 + dataBytes));
  h += "WAVEfmt ";
  put32(h, 16);
  put16(h, 1);  // PCM
  put16(h, 2);  // stereo
  put32(h, 44100);
  put32(h, 44100 * 4);  // bytes per second
  put16(h, 4);          // bytes per frame
  put16(h, 16);
  h += "data";
  put32(h, static_cast<uint32_t>(dataBytes));
  return h;
}

}  // namespace kelvane::vdrive
