/*
 * Wraps the raw open, read, write and realpath calls. The loops retry after EINTR and carry on
 * after short transfers, and a failing call is reported as nullopt, false or the unchanged path.
 */
#include "base/FileText.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/UniqueFd.h"

namespace kelvane {

std::optional<std::string> readFileText(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char piece[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    // A failure midway discards what was read so far. A directory opens for reading but ends here
    // with EISDIR.
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(piece, static_cast<size_t>(n));
  }
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string resolvedPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : path;
}

}  // namespace kelvane
