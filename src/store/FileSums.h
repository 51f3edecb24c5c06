// FileSums: the SHA-256 checksum and size of every file of a session, taken
// while the file arrived (or, for a linked file, when the link was made),
// by the file's path in the session directory ("track001/docs/a.txt").
// Kept in the session's file "Kelvane.sums", so that a session reopened
// later still knows them. Plain values; used by the session's one thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kelvane {

struct FileSum {
  std::string sha256;  // 64 hexadecimal digits; empty: not known (an upload broken off)
  long long size = 0;
  bool linked = false;  // a file of the export directory
};

class FileSums {
 public:
  static constexpr const char* kFileName = "Kelvane.sums";

  void set(const std::string& path, FileSum sum) { sums_[path] = std::move(sum); }
  /// Forgets path and everything under it.
  void removeUnder(const std::string& path);
  /// The sum of path, nullptr when there is none.
  const FileSum* find(const std::string& path) const;
  const std::map<std::string, FileSum>& all() const { return sums_; }

  /// The file's text: a comment line, then "<sha256|-> <size> <F|L> <path>"
  /// per file (F uploaded, L linked), with "\" and line feeds in the path
  /// written as "\\" and "\n".
  std::string text() const;
  /// Reads such a text; lines that do not fit are skipped.
  static FileSums parse(std::string_view text);
  /// The sums kept in dir; none when the file is missing (a session of an
  /// older version).
  static FileSums read(const std::string& dir);
  /// Replaces the file in dir (written beside it, then renamed); false when
  /// it cannot be written.
  bool write(const std::string& dir) const;

 private:
  std::map<std::string, FileSum> sums_;
};

}  // namespace kelvane
