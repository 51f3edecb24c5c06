#include "engine/QueueEstimate.h"

#include <algorithm>

#include "engine/DriveStatus.h"

namespace kelvane {

double QueueEstimate::jobSeconds(double typicalRate) {
  return typicalRate > 0 ? 100.0 / typicalRate : kAssumedJobSeconds;
}

double QueueEstimate::remainingSeconds(const Writer& writer, double jobSeconds) {
  const double left = std::clamp(100 - writer.percent, 0, 100);
  switch (writer.state) {
    case kDriveFree:
    case kDriveFixating:
      // Fixating reports no progress of its own and is the end of a write
      // (a verification may follow, but has not begun): taken as done.
      return 0;
    case kDriveBlanking:
    case kDriveWriting:
    case kDriveVerifying:
      // A step that reports its progress: the rest of it.
      return writer.rate > 0 ? left / writer.rate : jobSeconds * left / 100;
    default:
      // Waiting for a disc or making the image: the whole write is ahead.
      return writer.rate > 0 ? 100 / writer.rate : jobSeconds;
  }
}

std::vector<double> QueueEstimate::waits(const std::vector<Writer>& writers, int waiting, double jobSeconds) {
  std::vector<double> out;
  if (writers.empty()) return out;
  std::vector<double> freeAt;
  for (const Writer& w : writers) freeAt.push_back(remainingSeconds(w, jobSeconds));
  for (int i = 0; i < waiting; ++i) {
    auto first = std::min_element(freeAt.begin(), freeAt.end());
    out.push_back(*first);
    *first += jobSeconds;
  }
  return out;
}

}  // namespace kelvane
