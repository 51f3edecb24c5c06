// The daemon's start-up and accept loop, run by main once the options are
// read. Runs on the main thread; it never returns unless the start fails.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kelvane {

class Config;

struct DaemonOptions {
  bool foreground = false;  // --fg: do not go to the background
  bool toStdout = false;    // --stdout: log to standard output
};

/// Goes to the background, writes the pid file, opens the port, drops
/// privileges, checks the configuration, starts the engine and serves
/// connections for ever. Returns a non-zero exit status when the start or an
/// accept fails (the message is on standard error and in the log).
int runDaemon(const DaemonOptions& options, Config& config);

/// Becomes userName's user and group (with its supplementary groups when
/// they can be set). The error text when the group or the user could not be
/// taken: the caller must then not go on, it may still be root.
std::optional<std::string> dropPrivileges(const std::string& userName, uid_t userId, gid_t groupId);

}  // namespace kelvane
