// kelvane-vdrive: the control command of the simulated drives (see VdriveControl.h).
#include <string>
#include <vector>

#include "vdrive/VdriveControl.h"

int main(int argc, char** argv) {
  return kelvane::vdrive::VdriveControl().run(std::vector<std::string>(argv + 1, argv + argc));
}
