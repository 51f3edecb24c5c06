// ToolReporter: what a tool run tells its connection's client, as typed job
// events (each front end renders them its own way) and the tools' raw lines.
// Implemented by the protocol handler and by test doubles. Used only by the
// connection's own thread.
#pragma once

#include <string>

#include "engine/JobEvent.h"

namespace kelvane {

class ToolReporter {
 public:
  virtual ~ToolReporter() = default;
  /// One job event for the client.
  virtual void report(const JobEvent& event) = 0;
  /// A tool's raw output line under keyword "CDRECORD" or "MKISOFS"; the
  /// connection drops it unless the client asked for that tool's lines.
  virtual void toolLine(const char* keyword, const std::string& line) = 0;
  /// The echo file for the connection's next child process.
  virtual std::string nextChildOutputFile() = 0;

  void stage(JobStage stage) { report(stage); }
  void progress(const JobProgress& progress) { report(progress); }
  void capacity(const DiscCapacity& capacity) { report(capacity); }
  void text(std::string text) { report(JobText{std::move(text)}); }
};

}  // namespace kelvane
