// RecordingReporter: a tool step's reporter that keeps what the step would
// send to the client (the events, their protocol texts as hints, and echoed
// tool lines as "KEYWORD line"), for tests of the engine's steps without a
// connection.
#pragma once

#include <string>
#include <vector>

#include "engine/ToolReporter.h"

namespace kelvane::testing {

class RecordingReporter : public ToolReporter {
 public:
  void report(const JobEvent& event) override {
    events.push_back(event);
    hints.push_back(protocolText(event));
  }
  void toolLine(const char* keyword, const std::string& line) override {
    lines.push_back(std::string(keyword) + " " + line);
  }
  std::string nextChildOutputFile() override { return "/nonexistent/echo"; }

  std::vector<JobEvent> events;
  std::vector<std::string> hints;
  std::vector<std::string> lines;
};

}  // namespace kelvane::testing
