#include "store/StoreHelpers.h"

#include <sys/stat.h>

#include "store/ByteSource.h"

namespace kelvane {

std::string joinPath(const std::string& a, const std::string& b) {
  std::string path = a + "/" + b;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string sessionDirName(const std::string& owner, const std::string& name) {
  constexpr size_t kOwnerMax = 63;
  constexpr size_t kNameMax = 64;
  auto mapped = [](char c) { return c == '/' || c == '-' ? '_' : c; };
  std::string dir;
  for (size_t i = 0; i < owner.size() && dir.size() < kOwnerMax; ++i) dir += mapped(owner[i]);
  dir += '-';
  for (size_t i = 0; i < name.size() && dir.size() < kNameMax; ++i) dir += mapped(name[i]);
  return dir;
}

void makeDirs(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      if (path[pos - 1] == '/') continue;  // "//": nothing new to make
      ::mkdir(path.substr(0, pos).c_str(), 0700);
    }
  }
}

void skipInput(ByteSource& source, int64_t n) {
  char buf[kUploadBlockSize];
  while (n > 0) {
    size_t want = n < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(n) : sizeof buf;
    size_t got = source.readSome(buf, want);
    if (got == 0) return;
    n -= static_cast<int64_t>(got);
  }
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace kelvane
