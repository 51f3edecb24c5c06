// TempDir: a fresh directory under $TMPDIR (or /tmp), removed with all its
// contents when the object is destroyed.
#pragma once

#include <string>

namespace kelvane::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path() + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Writes text to path, replacing the file. Throws std::runtime_error on failure.
void writeFile(const std::string& path, const std::string& text);
/// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace kelvane::testing
