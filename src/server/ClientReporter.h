// ClientReporter: hands what a tool run reports to the connection's client
// (HINT lines, the CDRECORD/MKISOFS echo the client asked for) and names the
// echo files of the connection's children. One per protocol handler, the
// reporter of its burn jobs; used on the connection's thread.
#pragma once

#include <string>

#include "engine/ToolReporter.h"

namespace kelvane {

class Server;

class ClientReporter : public ToolReporter {
 public:
  explicit ClientReporter(Server& server) : server_(server) {}

  void report(const JobEvent& event) override;
  void toolLine(const char* keyword, const std::string& line) override;
  std::string nextChildOutputFile() override;

 private:
  Server& server_;
};

}  // namespace kelvane
