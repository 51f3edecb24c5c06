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
    std::string real = RealTool::find("KELVANE_REAL_MKISOFS", {"mkisofs", "genisoimage"});
    // The server may run the image tool through a set-user-id root copy: the
    // drive set belongs to the caller, so it is read with the caller's rights.
    uid_t euid = geteuid();
    if (euid != getuid() && seteuid(getuid()) != 0) throw kelvane::Exception("cannot take the caller's rights");
    for (size_t i = 1; i + 1 < args.size(); ++i) {
      if (args[i] == "-M" || args[i] == "-prev-session") {
        std::string image = RealTool::discImageFor(args[i + 1]);
        if (!image.empty()) args[i + 1] = image;
      }
    }
    if (euid != geteuid() && seteuid(euid) != 0) throw kelvane::Exception("cannot regain the set-user-id rights");
    args[0] = real;
    RealTool::exec(real, args);
    fprintf(stderr, "mkisofs-dummy: cannot run %s: %s\n", real.c_str(), strerror(errno));
  } catch (const kelvane::Exception& e) {
    fprintf(stderr, "mkisofs-dummy: %s\n", e.message().c_str());
  }
  return 1;
}
