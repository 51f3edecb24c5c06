// dvd+rw-format-dummy: the DVD+RW formatting tool of the simulated drives (see DvdFormatDummy.h).
#include "vdrive/DvdFormatDummy.h"
#include "vdrive/ToolMain.h"

int main(int argc, char** argv) {
  using namespace kelvane::vdrive;
  return runToolMain(argc, argv, {"dvd+rw-format-dummy", 1, true},
                     [](DriveSet& drives, const std::string&, const std::vector<std::string>& args) {
                       return DvdFormatDummy(drives).run(args);
                     });
}
