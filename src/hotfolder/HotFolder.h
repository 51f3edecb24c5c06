// HotFolder: the daemon's third front end, jobs dropped as ticket files.
// The folder holds one subdirectory per account, named after it; a ticket
// "NAME.job" there is noticed through inotify (a rescan every settle time
// only where a directory cannot be watched), read once it and its sources
// have stayed unchanged for the settle time, checked, and then queued and
// run as a FolderJob for that account. Its state is its name: NAME.job,
// NAME.queued, NAME.running, then NAME.done or NAME.err, with NAME.log
// beside it. A ticket that cannot be run (an unknown key, a missing
// source, a path leaving the subdirectory, a value the account may not
// set) goes straight to NAME.err with its reason as the log's one line.
// Removing a queued ticket withdraws it. One watcher thread and as many
// job threads as there are writers; made and destroyed by the composition
// root, which must keep the services alive longer. mutex_ guards the
// queue and the jobs in progress.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "base/UniqueFd.h"
#include "client/ClientServices.h"
#include "hotfolder/AccountFolder.h"
#include "hotfolder/Ticket.h"

namespace kelvane {

class FolderJob;

class HotFolder {
 public:
  /// How long a ticket may go on changing before it is given up.
  static constexpr std::chrono::hours kMaxSettling{1};

  struct Settings {
    std::string path;  // the folder
    std::chrono::milliseconds settle{5000};
    int jobs = 1;  // jobs run at once
  };

  /// Opens the folder; throws when it is no directory or anybody may
  /// write there (anybody could then make an account's subdirectory).
  HotFolder(const ClientServices& services, Settings settings);
  /// Stops watching, withdraws the waits of running jobs and waits for
  /// their threads.
  ~HotFolder();
  HotFolder(const HotFolder&) = delete;
  HotFolder& operator=(const HotFolder&) = delete;

  /// Starts the watcher and the job threads.
  void start();

 private:
  // A ticket seen, not yet taken: what it and its sources looked like at
  // the last look, and when to look again.
  struct Candidate {
    std::string account, name;
    std::chrono::steady_clock::time_point found, due;
    std::string look;  // empty before the first look
  };
  // A ticket taken: waiting in the queue, or running.
  struct Queued {
    std::string account, name;
    Ticket ticket;
  };

  void watch();
  void work();
  void runJob(const Queued& queued);
  /// Looks for new subdirectories and their tickets.
  void scanFolder();
  /// Watches account's subdirectory and takes in its tickets; on its first
  /// scan also what an earlier run of the daemon left behind.
  void scanAccount(const std::string& account, bool first);
  /// Looks at the candidate once more; true when it is done with (queued,
  /// refused or gone).
  bool look(Candidate& candidate);
  /// NAME.job -> NAME.err, with reason as the log's line.
  void refuse(AccountFolder& folder, const std::string& name, const std::string& reason);
  void cancelRunning(const std::string& account, const std::string& name);

  const ClientServices services_;
  const Settings settings_;
  UniqueFd root_;
  UniqueFd inotify_;
  UniqueFd wake_;  // an eventfd: stop
  // The watcher's own.
  std::map<int, std::string> watched_;  // inotify watch -> account
  std::map<std::string, std::unique_ptr<AccountFolder>> folders_;
  std::map<std::string, Candidate> candidates_;  // by "account/name"
  bool rescan_ = false;                          // a directory could not be watched

  Mutex mutex_;
  std::condition_variable_any queueChanged_;
  std::deque<Queued> queue_ GUARDED_BY(mutex_);
  std::map<FolderJob*, std::string> running_ GUARDED_BY(mutex_);  // -> "account/name"
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread watcher_;
  std::vector<std::thread> workers_;
};

}  // namespace kelvane
