// DiscInfo: what the writing tools found out about the disc in the writer.
// One per burn job, owned by its BurnJob and touched only by the job's
// connection thread; reset whenever a new disc is detected.
#pragma once

#include <string>

namespace kelvane {

struct DiscInfo {
  int blocksTotal = 0;
  int blocksCurrent = 0;
  int blocksRemaining = 0;
  int sectorSize = 2048;
  int imageExtents = 0;
  bool blank = false;
  bool singleSession = false;  // false: multisession
  bool erasable = false;
  int imageKBytes = 0;
  int sessionStart = -1;
  int nextWritableAddress = -1;
  int manufacturerIndex = -2;
  int writeSpeed = 1;
  bool firstTrackIsData = false;
  std::string mediumType;  // the drive's own name of a DVD or BD in it ("BD-R"), empty when none

  /// Back to the initial values.
  void reset() { *this = DiscInfo(); }
};

}  // namespace kelvane
