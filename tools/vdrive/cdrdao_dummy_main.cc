// cdrdao-dummy: the disc-at-once copying tool of the simulated drives (see CdrdaoDummy.h).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "vdrive/CdrdaoDummy.h"
#include "vdrive/DriveSet.h"

int main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "cdrdao-dummy";
  if (size_t slash = program.rfind('/'); slash != std::string::npos) program = program.substr(slash + 1);
  // Run through a set-user-id root copy by the server; the simulation needs no privileges.
  if ((getegid() != getgid() && setgid(getgid()) != 0) || (geteuid() != getuid() && setuid(getuid()) != 0)) {
    fprintf(stderr, "%s: cannot give up the privileges of a set-user-id copy\n", program.c_str());
    return 1;
  }
  try {
    kelvane::vdrive::DriveSet drives(kelvane::vdrive::DriveSet::defaultDir());
    return kelvane::vdrive::CdrdaoDummy(drives, program).run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const kelvane::Exception& e) {
    fprintf(stderr, "%s: %s\n", program.c_str(), e.message().c_str());
    return 1;
  }
}
