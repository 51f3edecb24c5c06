// Administration: what an administrator may do with the queue, written once
// for every front end: list the waiting and running jobs, hold, release and
// cancel a waiting job, change a job's priority (its owner may lower it),
// remove any stored session and take a writer out of service. Each call
// checks the caller's right first and refuses with the shared codes; each
// action an administrator takes goes to the log and to the "admin"
// history file. Jobs are named by their connection number, the number the
// status pages show. Used from any connection's thread: the queues and the
// drive table guard themselves.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/BurnHost.h"
#include "client/BurnOptions.h"
#include "engine/ServiceQueue.h"

namespace kelvane {

class ClientSession;
class Config;
class DriveStatusTable;
class Engine;
class History;

class Administration {
 public:
  struct Services {
    const Config& config;
    Engine& engine;  // the drive queues and the store
    DriveStatusTable& writers;
    History& history;
  };

  /// A job of the list: where it waits, and for what.
  struct Job {
    QueuePlace place;
    const char* queue = "writer";  // "writer" or "reader"
    const char* state() const { return place.started ? "running" : place.held ? "held" : "waiting"; }
  };

  explicit Administration(const Services& services) : services_(services) {}

  /// True when the setting (names and @groups, blanks or commas between)
  /// names the account; @group counts the group's members and the users
  /// whose primary group it is.
  static bool names(const std::string& setting, const std::string& account);
  static bool isAdministrator(const Config& config, const ClientSession& client);
  /// The priority a client's job waits at unless the client chose one:
  /// the highest jobPriorities level that names its account, else 2.
  static int defaultPriority(const Config& config, const std::string& account, bool loggedIn);

  /// The level the client's own jobs wait at from now on: lower than its
  /// default for anyone, higher for an administrator only.
  void setOwnPriority(ClientSession& client, int priority) const;
  /// The level a job of the client waits at.
  static int jobPriority(const Config& config, const BurnHost::Identity& identity,
                         const BurnOptions& options);

  /// Refuses kNotLoggedIn / kNotAdministrator.
  void requireAdministrator(const ClientSession& client) const;

  /// Every job in the writer and the reader queues, in their order.
  std::vector<Job> jobs(const ClientSession& client) const;
  void hold(const ClientSession& client, int job);
  void release(const ClientSession& client, int job);
  /// The waiting client ends with "job cancelled by an administrator"; its
  /// session stays stored.
  void cancel(const ClientSession& client, int job);
  /// An administrator sets any level; the owner of the job may lower it.
  void setPriority(const ClientSession& client, int job, int priority);
  /// Removes owner's stored session name (not while it is open).
  void removeSession(const ClientSession& client, const std::string& owner, const std::string& name);
  /// writer counts from 1, as the pages number the writers.
  void setWriterInService(const ClientSession& client, int writer, bool inService);

 private:
  /// Applies change to each queue;  kNoSuchJob when
  /// it waits in none.
  void changeWaiting(const std::function<bool(ServiceQueue&)>& change);
  void record(const ClientSession& client, const std::vector<std::string>& action);

  Services services_;
};

}  // namespace kelvane
