// DaemonFixture: the common ground of the fault and load tests. It starts
// the daemon on simulated drives (fast mode), uploads trees, drives
// kelvane-vdrive, finds the daemon's child processes through /proc and
// checks that the writers are free again. One object per test, used from
// the test's thread (the load test's worker threads use connectLoggedIn() and
// upload(), which touch only the client and (under a mutex) the accounts file).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"

namespace kelvane::testing {

/// A file tree to upload: relative path -> contents (a trailing "/" marks a
/// directory).
using Tree = std::map<std::string, std::string>;

/// count bytes of a pattern that differs with seed, so that a file mixed up
/// with another or shifted by a few bytes is noticed.
std::string patternBytes(size_t count, unsigned seed);

/// The processes whose parent is pid (from /proc), as "pid comm [state]".
std::vector<std::string> childrenOf(pid_t pid);
/// The pids of pid's children whose command name is comm.
std::vector<pid_t> childPidsNamed(pid_t pid, const std::string& comm);

bool anyLineStartsWith(const std::vector<std::string>& lines, const std::string& prefix);
std::string joinLines(const std::vector<std::string>& lines);

class DaemonFixture : public ::testing::Test {
 protected:
  ~DaemonFixture() override;

  /// Starts the daemon; config lines replace the defaults of these tests.
  /// vdriveSetup runs kelvane-vdrive before the daemon starts (e.g.
  /// {"reset", "--writers", "4"}), so that its drive check sees the result.
  void start(std::map<std::string, std::string> config = {}, std::vector<std::string> vdriveSetup = {});

  /// Runs kelvane-vdrive on the instance's drives; its output.
  std::string vdrive(const std::vector<std::string>& args, int expectedStatus = 0);

  std::unique_ptr<ProtocolClient> connect();
  /// A client logged in to an account of its own: its sessions stay in the
  /// spool after the connection ends (an anonymous client's go with it).
  std::unique_ptr<ProtocolClient> connectLoggedIn(const std::string& user);

  /// Opens session name and uploads tree into it (each file with putFile).
  void upload(ProtocolClient& client, const std::string& name, const Tree& tree);

  /// The path of the uploaded file rel in the data track of the session
  /// whose directory name ends in "-" + session; empty when not found.
  std::string spoolFile(const std::string& session, const std::string& rel);
  /// Every file of tree is in the spool under session, byte for byte.
  void expectInSpool(const std::string& session, const Tree& tree);

  /// Waits (bounded) until the daemon has no child process left; the last
  /// list seen (empty when none is left).
  std::vector<std::string> waitForNoChildren(std::chrono::seconds timeout = std::chrono::seconds(15));

  /// Rewrites the daemon's configuration file with key set to value (an
  /// empty value drops the key).
  void editConfig(const std::string& key, const std::string& value);

  /// The number of writers the status page shows as free.
  int freeWriters();
  /// Waits (bounded) until every writer is free again; false on time-out.
  bool waitForWritersFree(std::chrono::seconds timeout = std::chrono::seconds(20));

  /// The daemon is sound again: no child left, and a new client burns a
  /// small session at once (no queue rank) on an auto-fed writer.
  void expectServesTheNextClient(const std::string& why);

  /// The number of lines of the history file "sessions".
  long sessionLines();

  const std::string& vdriveDir() const { return vdriveDir_; }
  /// The configured spool directory.
  const std::string& spoolDir() const { return spoolDir_; }

  TempDir work_;
  std::unique_ptr<Daemon> daemon_;

 private:
  std::string vdriveDir_;
  std::string spoolDir_;
  int writers_ = 0;
  std::mutex accountsMutex_;  // connectLoggedIn from several threads
  int nextCheck_ = 0;
};

}  // namespace kelvane::testing
