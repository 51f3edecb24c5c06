/*
 * Reads, edits and writes small "key=value" files as an ordered list of pairs. read() loads the
 * text and hands it to parse(), which stores each pair through set(), and write() puts the output
 * of text() in place of the old file. Comments and blank lines are dropped on parsing, so
 * rewriting a file loses those added by hand. Lookups are linear scans.
 */
#include "vdrive/KeyValueFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/UniqueFd.h"

namespace kelvane::vdrive {

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

KeyValueFile KeyValueFile::read(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      KeyValueFile empty;
      // The name is kept even for a missing file, since getInt() puts it in its error messages.
      empty.name_ = path;
      return empty;
    }
    throw Exception::fromErrno("cannot open " + path);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Exception::fromErrno("cannot read " + path);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return parse(text, path);
}

KeyValueFile KeyValueFile::parse(const std::string& text, const std::string& name) {
  KeyValueFile file;
  file.name_ = name;
  size_t pos = 0;
  int lineNo = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line may lack its line break; the rest of the text is taken then.
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    ++lineNo;
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || trim(line.substr(0, eq)).empty())
      throw Exception(name + strprintf(":%d: expected key=value", lineNo));
    // Only the first "=" separates, so "a=b=c" gives key "a" and value "b=c". A repeated key keeps
    // its first position but takes the last value.
    file.set(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  return file;
}

bool KeyValueFile::has(const std::string& key) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return true;
  return false;
}

std::string KeyValueFile::get(const std::string& key, const std::string& fallback) const {
  for (const auto& [k, v] : entries_)
    if (k == key) return v;
  return fallback;
}

long long KeyValueFile::getInt(const std::string& key, long long fallback) const {
  if (!has(key)) return fallback;
  std::string value = get(key);
  // A key with an empty value counts as absent here, whereas get() returns the empty value.
  if (value.empty()) return fallback;
  char* end = nullptr;
  // strtoll sets errno only on failure, so an old value must be cleared first. Overflow is then
  // caught by errno and trailing text such as "12x" by end.
  errno = 0;
  long long n = strtoll(value.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') throw Exception(name_ + ": " + key + " is not a number: '" + value + "'");
  return n;
}

void KeyValueFile::set(const std::string& key, const std::string& value) {
  std::string clean = value;
  // A line break would split the entry in two when the file is read back. Blanks around a value
  // are not kept either, as parse() trims them.
  for (char& c : clean)
    if (c == '\n' || c == '\r') c = ' ';
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = clean;
      return;
    }
  }
  entries_.emplace_back(key, clean);
}

void KeyValueFile::setInt(const std::string& key, long long value) { set(key, std::to_string(value)); }

std::string KeyValueFile::text(const std::string& heading) const {
  std::string out;
  if (!heading.empty()) out += "# " + heading + "\n";
  for (const auto& [k, v] : entries_) out += k + "=" + v + "\n";
  return out;
}

void KeyValueFile::write(const std::string& path, const std::string& heading) const {
  // The temporary file sits beside the target because rename() works only within one file system;
  // the process id keeps two processes from sharing it.
  std::string tmp = path + strprintf(".tmp%d", static_cast<int>(getpid()));
  std::string data = text(heading);
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) throw Exception::fromErrno("cannot create " + tmp);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The exception is built before unlink(), which could change errno.
        Exception e = Exception::fromErrno("cannot write " + tmp);
        ::unlink(tmp.c_str());
        throw e;
      }
      done += static_cast<size_t>(n);
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Exception e = Exception::fromErrno("cannot rename " + tmp + " to " + path);
    ::unlink(tmp.c_str());
    throw e;
  }
}

}  // namespace kelvane::vdrive
