// VdriveControl: the control command of the simulated drives, for people and
// tests: list the drives and their discs, insert and remove media, open and
// close trays, set auto-feed and the speed mode, inject and clear faults,
// export what was written and reset the set. One object per command run.
#pragma once

#include <string>
#include <vector>

namespace kelvane::vdrive {

class DriveSet;

class VdriveControl {
 public:
  /// Runs one command line (without the program name). Output goes to
  /// standard output, errors to standard error. Returns the exit status:
  /// 0 done, 1 failed, 2 bad usage.
  int run(const std::vector<std::string>& args);

  /// The usage text.
  static std::string usage();
};

}  // namespace kelvane::vdrive
