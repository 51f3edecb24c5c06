// RecordingReporter: a tool step's reporter that keeps what the step would
// send to the client (hints, and echoed tool lines as "KEYWORD line"), for
// tests of the engine's steps without a connection.
#pragma once

#include <string>
#include <vector>

#include "engine/ToolReporter.h"

namespace kelvane::testing {

class RecordingReporter : public ToolReporter {
 public:
  void hint(const std::string& text) override { hints.push_back(text); }
  void toolLine(const char* keyword, const std::string& line) override {
    lines.push_back(std::string(keyword) + " " + line);
  }
  std::string nextChildOutputFile() override { return "/nonexistent/echo"; }

  std::vector<std::string> hints;
  std::vector<std::string> lines;
};

}  // namespace kelvane::testing
