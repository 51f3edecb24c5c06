// ToolReporter: what a tool run tells its connection's client. Implemented
// by the protocol handler (through sendOK/toClient) and by test doubles. Used
// only by the connection's own thread.
#pragma once

#include <string>

namespace kelvane {

class ToolReporter {
 public:
  virtual ~ToolReporter() = default;
  /// A "HINT" line with the text (progress, capacity, state words).
  virtual void hint(const std::string& text) = 0;
  /// A tool's raw output line under keyword "CDRECORD" or "MKISOFS"; the
  /// connection drops it unless the client asked for that tool's lines.
  virtual void toolLine(const char* keyword, const std::string& line) = 0;
  /// The echo file for the connection's next child process.
  virtual std::string nextChildOutputFile() = 0;
};

}  // namespace kelvane
