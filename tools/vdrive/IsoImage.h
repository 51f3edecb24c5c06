// IsoImage: what the simulated drives need to know of an ISO 9660 image: its
// size, read from the primary volume descriptor. Pure function on a descriptor.
#pragma once

#include <string>

namespace kelvane::vdrive {

class IsoImage {
 public:
  static constexpr long kSector = 2048;
  /// Sectors of the file system whose first sector is at byte offset of fd
  /// (the "volume space size" of its primary volume descriptor), or -1 when
  /// there is no ISO 9660 file system there.
  static long volumeBlocks(int fd, long long offset);
};

}  // namespace kelvane::vdrive
