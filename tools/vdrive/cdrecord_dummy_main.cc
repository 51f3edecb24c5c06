// cdrecord-dummy: the CD writing tool of the simulated drives (see CdrecordDummy.h).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "vdrive/CdrecordDummy.h"
#include "vdrive/DriveSet.h"

int main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "cdrecord-dummy";
  if (size_t slash = program.rfind('/'); slash != std::string::npos) program = program.substr(slash + 1);
  // The server runs its writing tool through a set-user-id root copy; the
  // simulation needs no privileges and its files belong to the caller.
  if ((getegid() != getgid() && setgid(getgid()) != 0) || (geteuid() != getuid() && setuid(getuid()) != 0)) {
    fprintf(stderr, "%s: cannot give up the privileges of a set-user-id copy\n", program.c_str());
    return 255;
  }
  try {
    kelvane::vdrive::DriveSet drives(kelvane::vdrive::DriveSet::defaultDir());
    kelvane::vdrive::CdrecordDummy tool(drives, program);
    return tool.run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const kelvane::Exception& e) {
    fprintf(stderr, "%s: %s\n", program.c_str(), e.message().c_str());
    return 255;
  }
}
