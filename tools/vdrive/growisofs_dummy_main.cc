// growisofs-dummy: the DVD writing tool of the simulated drives (see GrowisofsDummy.h).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "vdrive/DriveSet.h"
#include "vdrive/GrowisofsDummy.h"

int main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "growisofs-dummy";
  if (size_t slash = program.rfind('/'); slash != std::string::npos) program = program.substr(slash + 1);
  if ((getegid() != getgid() && setgid(getgid()) != 0) || (geteuid() != getuid() && setuid(getuid()) != 0)) {
    fprintf(stderr, "%s: cannot give up the privileges of a set-user-id copy\n", program.c_str());
    return 1;
  }
  try {
    kelvane::vdrive::DriveSet drives(kelvane::vdrive::DriveSet::defaultDir());
    return kelvane::vdrive::GrowisofsDummy(drives, program).run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const kelvane::Exception& e) {
    fprintf(stdout, ":-( %s\n", e.message().c_str());
    return 1;
  }
}
