/*
 * Reads and writes the small text file that holds a session's counters. parse cuts the text into
 * lines, has splitConfigLine separate name and value, and converts the values it knows with
 * decimalValue; text() produces the form that parse reads back.
 */
#include "store/SessionInfo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/Exception.h"
#include "base/FileText.h"
#include "base/Format.h"
#include "base/UniqueFd.h"
#include "store/StoreHelpers.h"

namespace kelvane {
namespace {

// Lines are read in pieces of this many characters; the rest of a longer
// line counts as a line of its own, as in the configuration file.
constexpr size_t kPieceLength = 1023;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// "%d": leading white space, an optional sign, digits; 0 when there are none.
int decimalValue(const std::string& text) {
  errno = 0;
  long v = strtol(text.c_str(), nullptr, 10);
  // Values beyond the range of int are held at its ends: "3000000000" gives 2147483647.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

void splitConfigLine(std::string_view line, std::string* key, std::string* value) {
  // parse passes the same two strings for each line, so they are emptied before the early return
  // for comments; otherwise a comment would repeat the line before it.
  key->clear();
  value->clear();
  // "#" starts a comment only as the very first character.
  if (line.empty() || line[0] == '#') return;
  size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  size_t start = i;
  while (i < line.size() && !isBlank(line[i]) && line[i] != '=' && line[i] != '\n') ++i;
  // The "=" is optional and blanks around it do not matter: "tracks = 3 " and "tracks 3" both give
  // "tracks" and "3".
  key->assign(line.substr(start, i - start));
  while (i < line.size() && (isBlank(line[i]) || line[i] == '=')) ++i;
  size_t end = line.find('\n', i);
  if (end == std::string_view::npos) end = line.size();
  while (end > i && isBlank(line[end - 1])) --end;
  value->assign(line.substr(i, end - i));
}

SessionInfo SessionInfo::parse(std::string_view text) {
  SessionInfo info;
  std::string key, value;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t lineEnd = nl == std::string_view::npos ? text.size() : nl;
    size_t pieceEnd = std::min(lineEnd, pos + kPieceLength);
    splitConfigLine(text.substr(pos, pieceEnd - pos), &key, &value);
    // At the end of the line its line break is skipped; otherwise the next piece starts where this
    // one stopped. A line of 1030 characters gives pieces of 1023 and 7.
    pos = pieceEnd == lineEnd ? lineEnd + 1 : pieceEnd;
    if (key == "files") {
      info.files = decimalValue(value);
    } else if (key == "sizeInKBytes") {
      info.sizeInKBytes = decimalValue(value);
    } else if (key == "tracks") {
      info.tracks = decimalValue(value);
    }
  }
  return info;
}

SessionInfo SessionInfo::read(const std::string& dir, const char* failureText) {
  UniqueFd fd(::open(joinPath(dir, kFileName).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw Exception(failureText);
  std::string text;
  char buf[4096];
  // The file is three short lines; anything far beyond that is not ours.
  while (text.size() < (1u << 20)) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop like the end of the file: what was read so far is parsed, and a
    // counter not found stays 0.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return parse(text);
}

std::string SessionInfo::text() const {
  return strprintf("sizeInKBytes=%d\nfiles=%d\ntracks=%d\n", sizeInKBytes, files, tracks);
}

bool SessionInfo::write(const std::string& dir) const {
  UniqueFd fd(
      ::open(joinPath(dir, kFileName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  // The result is also false when writing fails, and by then O_TRUNC has already emptied the old
  // file.
  return fd && writeAll(fd.get(), text());
}

bool isSessionDir(const std::string& dir) {
  struct stat st;
  // Only the status is asked for, so the content of the file plays no part.
  return ::stat(joinPath(dir, SessionInfo::kFileName).c_str(), &st) == 0;
}

}  // namespace kelvane
