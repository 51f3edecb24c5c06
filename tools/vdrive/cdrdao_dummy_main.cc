// cdrdao-dummy: the disc-at-once copying tool of the simulated drives (see CdrdaoDummy.h).
#include "vdrive/CdrdaoDummy.h"
#include "vdrive/ToolMain.h"

int main(int argc, char** argv) {
  using namespace kelvane::vdrive;
  return runToolMain(argc, argv, {"cdrdao-dummy", 1, false},
                     [](DriveSet& drives, const std::string& program, const std::vector<std::string>& args) {
                       return CdrdaoDummy(drives, program).run(args);
                     });
}
