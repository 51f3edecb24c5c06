// DvdFormatDummy: the DVD+RW formatting tool of the simulated drives. It
// formats the DVD+RW in the named drive, redrawing "* formatting N%" with
// backspaces as the real tool does. One object per process run.
#pragma once

#include <string>
#include <vector>

#include "vdrive/DriveSet.h"

namespace kelvane::vdrive {

class DvdFormatDummy {
 public:
  explicit DvdFormatDummy(DriveSet& drives);
  /// Runs one invocation (arguments without the program); returns the exit status.
  int run(const std::vector<std::string>& args);

 private:
  void raw(const std::string& text);

  DriveSet& drives_;
};

}  // namespace kelvane::vdrive
