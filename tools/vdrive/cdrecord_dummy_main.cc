// cdrecord-dummy: the CD writing tool of the simulated drives (see CdrecordDummy.h).
#include "vdrive/CdrecordDummy.h"
#include "vdrive/ToolMain.h"

int main(int argc, char** argv) {
  using namespace kelvane::vdrive;
  return runToolMain(argc, argv, {"cdrecord-dummy", 255, false},
                     [](DriveSet& drives, const std::string& program, const std::vector<std::string>& args) {
                       return CdrecordDummy(drives, program).run(args);
                     });
}
