// mkisofs-sim: the image tool as an instance with simulated drives needs it.
// A later session imports the previous one with "-M <writer>"; the real tool
// reads that from a device file, and a simulated writer has none. This front
// end puts the virtual disc's data image (its sectors at their disc
// positions) in place of the writer's device text and runs the real tool
// ($KELVANE_MKISOFS, else "mkisofs" along PATH) with every other argument
// unchanged. A device text that names no simulated drive is passed on as is.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "vdrive/Disc.h"
#include "vdrive/DriveSet.h"
#include "vdrive/VirtualDrive.h"

namespace {

/// The virtual disc image of the drive that device names, or device itself.
std::string previousSessionSource(const std::string& device) {
  try {
    kelvane::vdrive::DriveSet drives(kelvane::vdrive::DriveSet::defaultDir());
    int drive = drives.find(device);
    if (drive < 0) return device;
    // The path only: the writing tool may hold the drive while the image
    // streams into it, and the old session's sectors are not touched.
    return drives.driveDir(drive) + "/" + kelvane::vdrive::VirtualDrive::kDiscDir + "/" +
           kelvane::vdrive::Disc::kImageFile;
  } catch (const kelvane::Exception& e) {
    fprintf(stderr, "mkisofs-sim: %s\n", e.message().c_str());
    return device;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const char* real = getenv("KELVANE_MKISOFS");
  args[0] = real && *real ? real : "mkisofs";
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-M") {
      args[i + 1] = previousSessionSource(args[i + 1]);
      ++i;
    }
  }
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  execvp(pointers[0], pointers.data());
  fprintf(stderr, "mkisofs-sim: cannot run %s: %s\n", pointers[0], strerror(errno));
  return 127;
}
