// CdrdaoDummy: the disc-at-once copying tool of the simulated drives. It
// answers "copy" (master in a reader onto the disc in a writer, on the fly)
// with the table of contents and "Wrote N of M MB (Buffer P%)" progress the
// server reads, and copies the master's tracks onto the simulated disc.
// One object per process run; single-threaded.
#pragma once

#include <string>
#include <vector>

#include "vdrive/DriveSet.h"

namespace kelvane::vdrive {

class CdrdaoDummy {
 public:
  CdrdaoDummy(DriveSet& drives, std::string programName);
  /// Runs one invocation (arguments without the program); returns the exit status.
  int run(const std::vector<std::string>& args);

 private:
  int copy(const std::string& source, const std::string& target, int speed, bool simulate, bool eject);
  void line(const std::string& text);

  DriveSet& drives_;
  std::string program_;
};

}  // namespace kelvane::vdrive
