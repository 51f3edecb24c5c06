// GrowisofsDummy: the DVD writing tool of the simulated drives. It starts a
// DVD anew ("-Z") or adds a session ("-M"), either from an image file
// ("-Z /dev/srN=FILE", "/dev/zero" for blanking) or by running the real
// mkisofs with the arguments it was given, and prints the lines the server
// reads ("Executing 'mkisofs -C ...", "written/total" progress, the
// ":-(" failures). The image lands on the simulated disc. One object per
// process run; single-threaded.
#pragma once

#include <string>
#include <vector>

#include "vdrive/DriveSet.h"

namespace kelvane::vdrive {

class GrowisofsDummy {
 public:
  GrowisofsDummy(DriveSet& drives, std::string programName);
  /// Runs one invocation (arguments without the program); returns the exit status.
  int run(const std::vector<std::string>& args);
  /// The first line of "--version".
  static std::string versionLine();

 private:
  void line(const std::string& text);
  void raw(const std::string& text);

  DriveSet& drives_;
  std::string program_;
};

}  // namespace kelvane::vdrive
