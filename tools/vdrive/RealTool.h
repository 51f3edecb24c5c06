// RealTool: finds and runs the real programs that the simulated drives'
// front ends hand their work to (mkisofs for the multisession import and for
// growisofs). Pure lookups and a plain exec; no state.
#pragma once

#include <string>
#include <vector>

namespace kelvane::vdrive {

class RealTool {
 public:
  /// The program named by the environment variable envName when set, else
  /// the first of names found along PATH that is not this very executable
  /// (a front end may be installed under the real tool's name). A program
  /// started set-user-id or set-group-id (startedPrivileged) trusts neither:
  /// it looks only in /usr/bin and /bin. Throws Exception when none is
  /// found.
  static std::string find(const char* envName, const std::vector<std::string>& names,
                          bool startedPrivileged = false);
  /// Whether this process was started with the rights of a set-user-id or
  /// set-group-id file (its effective ids differ from the real ones).
  static bool startedPrivileged();
  /// Gives up such rights for good (real, effective and saved ids become
  /// the caller's). False when they could not be given up.
  static bool dropPrivileges();
  /// Replaces this process by program with args (args[0] included). Returns
  /// only on failure, with errno set.
  static void exec(const std::string& program, const std::vector<std::string>& args);
  /// The simulated drive set's data image for a device text ("0,0,0",
  /// "/dev/sr0"), or "" when the text names no simulated drive. Throws
  /// Exception when the drive holds no written disc.
  static std::string discImageFor(const std::string& device);
};

}  // namespace kelvane::vdrive
