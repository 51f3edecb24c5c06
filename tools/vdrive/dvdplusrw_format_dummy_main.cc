// dvd+rw-format-dummy: the DVD+RW formatting tool of the simulated drives (see DvdFormatDummy.h).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "vdrive/DriveSet.h"
#include "vdrive/DvdFormatDummy.h"

int main(int argc, char** argv) {
  if ((getegid() != getgid() && setgid(getgid()) != 0) || (geteuid() != getuid() && setuid(getuid()) != 0)) {
    fprintf(stderr, "dvd+rw-format-dummy: cannot give up the privileges of a set-user-id copy\n");
    return 1;
  }
  try {
    kelvane::vdrive::DriveSet drives(kelvane::vdrive::DriveSet::defaultDir());
    return kelvane::vdrive::DvdFormatDummy(drives).run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const kelvane::Exception& e) {
    fprintf(stdout, ":-( %s\n", e.message().c_str());
    return 1;
  }
}
