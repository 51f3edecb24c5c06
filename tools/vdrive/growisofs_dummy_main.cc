// growisofs-dummy: the DVD writing tool of the simulated drives (see GrowisofsDummy.h).
#include "vdrive/GrowisofsDummy.h"
#include "vdrive/ToolMain.h"

int main(int argc, char** argv) {
  using namespace kelvane::vdrive;
  return runToolMain(argc, argv, {"growisofs-dummy", 1, true},
                     [](DriveSet& drives, const std::string& program, const std::vector<std::string>& args) {
                       return GrowisofsDummy(drives, program).run(args);
                     });
}
