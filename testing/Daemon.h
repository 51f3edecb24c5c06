// Daemon: starts the real build/kelvane on a temporary, self-contained
// instance directory (config, spool, log, home, export, vdrive) with a free
// loopback port, and stops it (SIGTERM, then SIGKILL) when destroyed.
// Used by the integration tests; one object per test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/TempDir.h"

namespace kelvane::testing {

class Daemon {
 public:
  struct Options {
    /// Configuration lines "key = value"; a key given here replaces the
    /// instance default for that key; an empty value removes the default.
    /// "@INSTANCE@" in a value stands for the instance directory.
    std::map<std::string, std::string> config;
    /// Files written before the start, by path relative to the instance
    /// directory (missing directories made), readable by the owner only.
    std::map<std::string, std::string> files;
    /// Called with the instance directory once it is made, before the start
    /// (to plant what a test needs there).
    std::function<void(const std::string& instanceDir)> prepare;
    /// Directories put first on the daemon's PATH (fake tools).
    std::vector<std::string> extraPath;
    /// Extra environment variables.
    std::map<std::string, std::string> env;
    /// Wait until the port accepts connections before returning.
    bool waitUntilListening = true;
    /// Copy the shipped web root (web/) into the configuration directory,
    /// as an installation does.
    bool installWebRoot = true;
  };

  Daemon();
  explicit Daemon(Options options);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& instanceDir() const { return dir_.path(); }
  std::string configDir() const { return dir_.path() + "/config"; }
  std::string configFile() const { return dir_.path() + "/config/config"; }
  std::string spoolDir() const { return dir_.path() + "/spool"; }
  std::string logDir() const { return dir_.path() + "/log"; }
  std::string homeDir() const { return dir_.path() + "/home"; }
  std::string exportDir() const { return dir_.path() + "/export"; }
  std::string vdriveDir() const { return dir_.path() + "/vdrive"; }

  /// What the daemon printed (its log, as it runs with --stdout).
  std::string output() const;
  /// Waits until output() contains needle; false after the timeout.
  bool waitForOutput(const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  /// True while the daemon process is alive.
  bool running();
  /// Sends SIGTERM and waits (bounded) for the exit; returns the wait status
  /// or -1 if it had to be killed.
  int stop();
  /// stop(), then starts the daemon again on the same instance (its
  /// spool, log and accounts as they are) with the options it was made
  /// with, on a new port; output() then shows the new run only.
  void restart();
  /// restart(), but on the same port: a page the browser shows goes on
  /// talking to the new run.
  void restartOnTheSamePort();

  /// The instance's default configuration lines (before options).
  static std::map<std::string, std::string> defaultConfig(const std::string& dir, int port);
  /// A TCP port that was free a moment ago on 127.0.0.1.
  static int freePort();

 private:
  void start(const Options& options);

  TempDir dir_;
  Options options_;
  int port_ = 0;
  bool keepPort_ = false;  // the next start takes port_ again
  pid_t pid_ = -1;
};

/// Runs argv (argv[0] a path) with the environment and waits for it; returns
/// its exit status (or -1) and stores its combined output.
int runCommand(const std::vector<std::string>& argv, std::string* output,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kelvane::testing
