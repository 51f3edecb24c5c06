// KeyValueFile: the plain "key=value" text files in which the simulated drives
// keep their state, so that a person can read (and edit) them. Lines starting
// with "#" and empty lines are ignored; the order of the keys is kept.
// A value object; callers serialise access to the file with a DriveLock.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelvane::vdrive {

class KeyValueFile {
 public:
  /// Reads path; a missing file gives an empty set. Throws Exception when the
  /// file cannot be read or holds a line without "=".
  static KeyValueFile read(const std::string& path);
  /// Parses text; name labels the error messages.
  static KeyValueFile parse(const std::string& text, const std::string& name);

  bool has(const std::string& key) const;
  /// The value, or fallback when the key is absent.
  std::string get(const std::string& key, const std::string& fallback = "") const;
  /// The value as an integer; throws Exception when it is not a number.
  long long getInt(const std::string& key, long long fallback = 0) const;

  /// Sets a key (appended when new). Line breaks in the value become blanks.
  void set(const std::string& key, const std::string& value);
  void setInt(const std::string& key, long long value);

  /// The file text: a heading comment (if not empty), then one line per key.
  std::string text(const std::string& heading = "") const;
  /// Replaces path atomically (temporary file, then rename). Throws Exception.
  void write(const std::string& path, const std::string& heading = "") const;

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace kelvane::vdrive
