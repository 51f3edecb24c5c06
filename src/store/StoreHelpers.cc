#include "store/StoreHelpers.h"

#include <sys/stat.h>

#include "base/Sha256.h"
#include "store/ByteSource.h"

namespace kelvane {

std::string joinPath(const std::string& a, const std::string& b) {
  std::string path = a + "/" + b;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

namespace {

// "/" and "-" of both parts become "_": the one "-" separates owner and
// name, and neither part can leave the spool directory.
std::string mappedPart(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '/' || c == '-') c = '_';
  return out;
}

// The names stored sessions have always had: owner "-" name in at most 64
// characters. They are kept wherever the whole of both parts fits.
constexpr size_t kShortOwnerMax = 63;
constexpr size_t kShortNameMax = 64;
// A longer owner is its first characters and a digest of the whole: longer
// than any owner of the short form, so the two can never meet.
constexpr size_t kOwnerKept = 40;
// Longest directory entry the file systems take.
constexpr size_t kEntryMax = 255;

}  // namespace

std::string sessionDirPrefix(const std::string& owner) {
  if (owner.size() <= kShortOwnerMax) return mappedPart(owner) + "-";
  return mappedPart(owner.substr(0, kOwnerKept)) + "~" + sha256Hex(owner) + "-";
}

std::optional<std::string> sessionDirName(const std::string& owner, const std::string& name) {
  // What fits today keeps today's name; anything longer keeps the whole
  // name (the old form cut it, and owners whose names began alike shared
  // their sessions), which makes it longer than any name of the old form.
  std::string dir = sessionDirPrefix(owner) + mappedPart(name);
  if (owner.size() <= kShortOwnerMax && dir.size() <= kShortNameMax) return dir;
  if (dir.size() > kEntryMax) return std::nullopt;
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
