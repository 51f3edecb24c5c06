// SessionInfo: the three counters of a session as its info file
// "Kelvane.info" records them, with the reader and writer of that file.
// Plain values; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

struct SessionInfo {
  int sizeInKBytes = 0;
  int files = 0;
  int tracks = 0;

  static constexpr const char* kFileName = "Kelvane.info";

  /// Parses the text of an info file: lines split into name and value like
  /// the configuration file's lines ("#" comments, blanks, tabs and "="
  /// between); unknown names ignored, missing ones stay 0.
  static SessionInfo parse(std::string_view text);

  /// Reads joinPath(dir, kFileName); throws Exception(failureText) when the
  /// file cannot be opened.
  static SessionInfo read(const std::string& dir, const char* failureText);

  /// The file's text: "sizeInKBytes=%d\nfiles=%d\ntracks=%d\n".
  std::string text() const;

  /// Replaces the info file in dir; returns false when it cannot be opened.
  bool write(const std::string& dir) const;
};

/// True when the status of dir/"Kelvane.info" can be read.
bool isSessionDir(const std::string& dir);

/// Splits one configuration-style line into key and value.
void splitConfigLine(std::string_view line, std::string* key, std::string* value);

}  // namespace kelvane
