#include "vdrive/IsoImage.h"

#include <unistd.h>

#include <cstring>

namespace kelvane::vdrive {

long IsoImage::volumeBlocks(int fd, long long offset) {
  // Volume descriptors start at sector 16; the primary one has type 1.
  for (int i = 16; i < 32; ++i) {
    unsigned char vd[2048];
    if (pread(fd, vd, sizeof vd, offset + i * kSector) != static_cast<ssize_t>(sizeof vd)) return -1;
    if (memcmp(vd + 1, "CD001", 5) != 0) return -1;
    if (vd[0] == 255) return -1;  // terminator: no primary descriptor
    if (vd[0] == 1) {
      // Bytes 80..87: the size in both byte orders; take the little-endian half.
      return static_cast<long>(vd[80] | (vd[81] << 8) | (vd[82] << 16) |
                               (static_cast<unsigned long>(vd[83]) << 24));
    }
  }
  return -1;
}

}  // namespace kelvane::vdrive
