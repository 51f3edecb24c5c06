// ToolMain: what every simulated writing tool does around its work: its name
// from argv[0], giving up the rights of a set-user-id copy, the drive set and
// the report of a failure that escapes the tool. Their output goes through
// writeAll (base/FileText.h), which stops quietly when the reader has gone:
// the tool's caller decides what a cut line means. Used once per process,
// from main.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/FileText.h"

namespace kelvane::vdrive {

class DriveSet;

/// How a tool reports a failure that ends it outside its own handling.
struct ToolMainStyle {
  const char* defaultName;  // when argv[0] is missing
  int failStatus;           // exit status of such a failure
  bool frownOnStdout;       // ":-( message" on standard output, else "name: message" on standard error
};

/// The tool's work: the drive set, the program's file name and the arguments.
using ToolBody = std::function<int(DriveSet&, const std::string&, const std::vector<std::string>&)>;

/// Runs body as the tool's main and returns the exit status. The server runs
/// its writing tools through set-user-id root copies; the simulation needs no
/// privileges and its files belong to the caller, so they are dropped first.
int runToolMain(int argc, char** argv, const ToolMainStyle& style, const ToolBody& body);

}  // namespace kelvane::vdrive
