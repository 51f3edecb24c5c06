/*
 * Wraps a tool's body: set-user-id rights are dropped before the drive set is opened, and an
 * Exception from the set or the body becomes the style's message and exit status.
 */
#include "vdrive/ToolMain.h"

#include <unistd.h>

#include <cerrno>

#include "base/Exception.h"
#include "vdrive/DriveSet.h"
#include "vdrive/RealTool.h"

namespace kelvane::vdrive {

int runToolMain(int argc, char** argv, const ToolMainStyle& style, const ToolBody& body) {
  std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : style.defaultName;
  if (size_t slash = program.rfind('/'); slash != std::string::npos) program = program.substr(slash + 1);
  if (RealTool::startedPrivileged() && !RealTool::dropPrivileges()) {
    writeAll(2, program + ": cannot give up the privileges of a set-user-id copy\n");
    return style.failStatus;
  }
  try {
    DriveSet drives(DriveSet::defaultDir());
    // With argc 0 both ends of the range are argv, so the argument list is empty.
    return body(drives, program, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const Exception& e) {
    if (style.frownOnStdout)
      writeAll(1, ":-( " + e.message() + "\n");
    else
      writeAll(2, program + ": " + e.message() + "\n");
    return style.failStatus;
  }
}

}  // namespace kelvane::vdrive
