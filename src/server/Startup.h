// The daemon's start-up and accept loop, run by main once the options are
// read. Runs on the main thread; it never returns unless the start fails.
#pragma once

namespace kelvane {

struct DaemonOptions {
  bool foreground = false;  // --fg: do not go to the background
  bool toStdout = false;    // --stdout: log to standard output
};

/// Goes to the background, writes the pid file, opens the port, drops
/// privileges, checks the configuration, starts the engine and serves
/// connections for ever. Returns a non-zero exit status when the start or an
/// accept fails (the message is on standard error and in the log).
int runDaemon(const DaemonOptions& options);

}  // namespace kelvane
