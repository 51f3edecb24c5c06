/*
 * Finds the real program behind a simulated one, replaces the current process with it, and maps a
 * device to its disc image. An environment variable overrides the search along PATH, and its value
 * is returned unchecked.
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

std::string RealTool::find(const char* envName, const std::vector<std::string>& names) {
  const char* chosen = getenv(envName);
  if (chosen != nullptr && *chosen != '\0') return chosen;
  std::string self = realPath("/proc/self/exe");
  const char* pathEnv = getenv("PATH");
  std::string path = pathEnv != nullptr ? pathEnv : "/usr/bin:/bin";
  for (const std::string& name : names) {
    size_t pos = 0;
    while (pos <= path.size()) {
      size_t colon = path.find(':', pos);
      std::string dir = path.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
      // One past the end stops the loop, while a trailing colon leaves pos equal to the size and
      // so yields one more, empty entry, meaning the current directory.
      pos = colon == std::string::npos ? path.size() + 1 : colon + 1;
      std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      // Skips this very executable, also behind a symbolic link, which would otherwise start
      // itself again.
      if (access(candidate.c_str(), X_OK) == 0 && realPath(candidate) != self) return candidate;
    }
  }
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : " or ") + n;
  throw Exception("cannot find the real " + list + " along PATH (or set " + envName + ")");
}

void RealTool::exec(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Returns only on failure, with errno set. The caller's args become the whole argv, so they must
  // begin with the program name.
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
