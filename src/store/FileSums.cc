/*
 * Turns a sorted map of paths and their checksums into text, one line per file, and back. write()
 * puts text() into a temporary file and renames it into place; read() loads that file and hands it
 * to parse(). escapePath and unescapePath have to stay exact inverses, since a raw line feed in a
 * path would split its line in two.
 */
#include "store/FileSums.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/FileText.h"
#include "base/UniqueFd.h"

namespace kelvane {
namespace {

std::string escapePath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescapePath(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      out += text[i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

bool isHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

void FileSums::removeUnder(const std::string& path) {
  const std::string below = path + "/";
  // Keys that begin with path lie together in the sorted map, so the scan can stop at the first
  // one that does not. Siblings such as "a-b" sort before "a/x", because '-' is less than '/', and
  // must be stepped over.
  for (auto it = sums_.lower_bound(path); it != sums_.end();) {
    if (it->first == path || it->first.starts_with(below)) {
      it = sums_.erase(it);
    } else if (it->first.starts_with(path)) {
      ++it;  // "a.txt" after "a": a sibling, not below
    } else {
      break;
    }
  }
}

const FileSum* FileSums::find(const std::string& path) const {
  auto it = sums_.find(path);
  return it == sums_.end() ? nullptr : &it->second;
}

std::string FileSums::text() const {
  std::string text = "# sha256 size F(uploaded)|L(linked) path\n";
  for (const auto& [path, sum] : sums_) {
    text += (sum.sha256.empty() ? std::string("-") : sum.sha256) + " " + std::to_string(sum.size) + " " +
            (sum.linked ? "L " : "F ") + escapePath(path) + "\n";
  }
  return text;
}

FileSums FileSums::parse(std::string_view text) {
  FileSums sums;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line[0] == '#') continue;
    size_t a = line.find(' ');
    size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    // The path starts at b + 3, behind the kind letter and a blank: in "- 5 F x" a is 1, b is 3
    // and the path starts at 6. Later blanks belong to the path.
    if (b == std::string_view::npos || b + 3 > line.size() || line[b + 2] != ' ') continue;
    std::string_view digest = line.substr(0, a);
    char kind = line[b + 1];
    if ((digest != "-" && !isHexDigest(digest)) || (kind != 'F' && kind != 'L')) continue;
    std::string size(line.substr(a + 1, b - a - 1));
    char* stop = nullptr;
    long long n = strtoll(size.c_str(), &stop, 10);
    if (size.empty() || *stop != '\0' || n < 0) continue;
    FileSum sum;
    if (digest != "-") sum.sha256 = std::string(digest);
    sum.size = n;
    sum.linked = kind == 'L';
    sums.set(unescapePath(line.substr(b + 3)), sum);
  }
  return sums;
}

FileSums FileSums::read(const std::string& dir) {
  std::optional<std::string> text = readFileText(dir + "/" + kFileName);
  return text ? parse(*text) : FileSums();
}

bool FileSums::write(const std::string& dir) const {
  const std::string path = dir + "/" + kFileName;
  const std::string temporary = path + ".new";
  const std::string content = text();
  {
    // The inner block closes the descriptor before the rename. O_NOFOLLOW makes the open fail when
    // the temporary name is a symbolic link.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return false;
    if (!writeAll(fd.get(), content)) {
      ::unlink(temporary.c_str());
      return false;
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace kelvane
