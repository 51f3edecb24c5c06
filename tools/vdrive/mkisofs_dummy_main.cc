// mkisofs-dummy: the image tool as seen through the simulated drives. On real
// hardware the image tool reads the previous session of a multisession disc
// from the drive named after -M; here that drive is simulated, so -M with a
// simulated drive's device text is pointed at the drive's disc image. All
// else goes unchanged to the real mkisofs.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "vdrive/RealTool.h"

int main(int argc, char** argv) {
  using kelvane::vdrive::RealTool;
  std::vector<std::string> args(argv, argv + argc);
  try {
    // A simulated tool needs no privileges: the drive set and the sources
    // belong to the caller. Should it be started through a set-user-id copy
    // anyway, it gives those rights up for good before anything else, and
    // takes no program from the caller's environment.
    const bool privileged = RealTool::startedPrivileged();
    if (privileged && !RealTool::dropPrivileges())
      throw kelvane::Exception("cannot give up the privileges of a set-user-id copy");
    std::string real = RealTool::find("KELVANE_REAL_MKISOFS", {"mkisofs", "genisoimage"}, privileged);
    for (size_t i = 1; i + 1 < args.size(); ++i) {
      if (args[i] == "-M" || args[i] == "-prev-session") {
        std::string image = RealTool::discImageFor(args[i + 1]);
        if (!image.empty()) args[i + 1] = image;
      }
    }
    args[0] = real;
    RealTool::exec(real, args);
    fprintf(stderr, "mkisofs-dummy: cannot run %s: %s\n", real.c_str(), strerror(errno));
  } catch (const kelvane::Exception& e) {
    fprintf(stderr, "mkisofs-dummy: %s\n", e.message().c_str());
  }
  return 1;
}
