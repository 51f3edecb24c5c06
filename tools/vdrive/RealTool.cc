/*
 * Locates a program through an environment variable or a directory search and replaces the process
 * with it; separately, maps a device text to the image file of a simulated disc. A caller that
 * needs both startedPrivileged and dropPrivileges must ask the first before calling the second,
 * because dropping makes the ids equal and the answer false.
 */
#include "vdrive/RealTool.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/Exception.h"
#include "vdrive/DriveSet.h"

namespace kelvane::vdrive {

namespace {

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace

bool RealTool::startedPrivileged() { return geteuid() != getuid() || getegid() != getgid(); }

bool RealTool::dropPrivileges() {
  const gid_t gid = getgid();
  const uid_t uid = getuid();
  // The group ids go first: once the user id is no longer root's, the process may lack the right
  // to change them.
  if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return false;
  // Root's rights must be gone for good, not only set aside.
  return uid == 0 || (setuid(0) != 0 && geteuid() == uid);
}

std::string RealTool::find(const char* envName, const std::vector<std::string>& names,
                           bool startedPrivileged) {
  // Whoever started a set-user-id copy chose its environment.
  const char* chosen = startedPrivileged ? nullptr : getenv(envName);
  if (chosen != nullptr && *chosen != '\0') return chosen;
  // Links are resolved on both sides, so a link to this executable is passed over too; running it
  // would start the front end again instead of the real tool.
  std::string self = realPath("/proc/self/exe");
  const char* pathEnv = startedPrivileged ? nullptr : getenv("PATH");
  std::string path = pathEnv != nullptr ? pathEnv : "/usr/bin:/bin";
  for (const std::string& name : names) {
    size_t pos = 0;
    // The <= lets an empty last entry count: "/bin:" yields "/bin", then "", which is searched as
    // ".".
    while (pos <= path.size()) {
      size_t colon = path.find(':', pos);
      std::string dir = path.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
      pos = colon == std::string::npos ? path.size() + 1 : colon + 1;
      std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0 && realPath(candidate) != self) return candidate;
    }
  }
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : " or ") + n;
  if (startedPrivileged) throw Exception("cannot find the real " + list + " in /usr/bin or /bin");
  throw Exception("cannot find the real " + list + " along PATH (or set " + envName + ")");
}

void RealTool::exec(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
}

std::string RealTool::discImageFor(const std::string& device) {
  DriveSet set(DriveSet::defaultDir());
  int index = set.find(device);
  if (index < 0) return "";
  VirtualDrive d = set.read(index);
  if (!d.disc || d.disc->blank() || d.disc->damaged)
    throw Exception("the simulated drive " + d.address + " holds no written disc to import a session from");
  return d.imagePath();
}

}  // namespace kelvane::vdrive
