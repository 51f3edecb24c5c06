/*
 * Carries out an administrator's work on the drive queues, stored sessions and writers, and
 * settles the priority that burn jobs wait at. Rights come from configuration text: a setting is
 * cut into words, and a word names an account or, with a leading @, a group. An administrator's
 * change checks the caller, then applies itself to the engine and is recorded last, so a refused
 * call leaves no entry of something done. Clients without that right can still lower priorities.
 */
#include "client/Administration.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Refusal.h"
#include "client/ClientSession.h"
#include "client/Engine.h"
#include "client/History.h"
#include "config/Config.h"
#include "engine/DriveStatus.h"
#include "engine/WriterHealth.h"
#include "store/Store.h"

namespace kelvane {
namespace {

std::vector<std::string> words(const std::string& setting) {
  std::vector<std::string> out;
  std::string word;
  // The blank added at the end flushes the last word; without it "alice, boss" would lose "boss".
  // Runs of separators give no empty words.
  for (char c : setting + " ") {
    if (c == ' ' || c == ',' || c == '\t') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

bool inGroup(const std::string& group, const std::string& account) {
  std::vector<char> buffer(16384);
  struct group gr {};
  struct group* found = nullptr;
  // An unknown group returns 0 with found left null, so both are tested. The member names in gr
  // point into buffer, which must outlive the loop below.
  if (getgrnam_r(group.c_str(), &gr, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  for (char** member = gr.gr_mem; member && *member; ++member)
    if (account == *member) return true;
  // The members of a primary group are not listed in it.
  std::vector<char> pwBuffer(16384);
  struct passwd pw {};
  struct passwd* user = nullptr;
  if (getpwnam_r(account.c_str(), &pw, pwBuffer.data(), pwBuffer.size(), &user) != 0 || !user) return false;
  return pw.pw_gid == gr.gr_gid;
}

bool namesAccount(const std::string& word, const std::string& account) {
  if (word[0] == '@') return word.size() > 1 && inGroup(word.substr(1), account);
  return word == account;
}

}  // namespace

bool Administration::names(const std::string& setting, const std::string& account) {
  for (const std::string& word : words(setting))
    if (namesAccount(word, account)) return true;
  return false;
}

bool Administration::isAdministrator(const Config& config, const ClientSession& client) {
  // Login is tested first, so a name merely declared by a client gives no rights even when the
  // setting lists it.
  return client.isLoggedIn() && names(config.administrators, client.userName());
}

int Administration::defaultPriority(const Config& config, const std::string& account, bool loggedIn) {
  int level = ServiceQueue::kDefaultPriority;
  if (!loggedIn) return level;
  for (const std::string& word : words(config.jobPriorities)) {
    const size_t eq = word.rfind('=');
    // Exactly one character may follow the last '='. In "alice=4" eq is 5 and the size 7, so it
    // passes; "alice=10" has size 8 and is skipped.
    if (eq == std::string::npos || eq + 2 != word.size()) continue;
    const char digit = word[eq + 1];
    if (digit < '0' || digit > '5') continue;
    // Starting from the default, the maximum ignores lower entries: "alice=1 alice=3" gives 3,
    // "alice=0" leaves 2.
    if (namesAccount(word.substr(0, eq), account)) level = std::max(level, digit - '0');
  }
  return level;
}

void Administration::setOwnPriority(ClientSession& client, int priority) const {
  if (priority < ServiceQueue::kLowestPriority || priority > ServiceQueue::kHighestPriority)
    throw Refusal(Refusal::Code::kMissingOrInvalidArgument);
  // The ceiling is the configured default, not the level chosen last, so a client who lowered its
  // priority may go back up to that default.
  if (priority > defaultPriority(services_.config, client.userName(), client.isLoggedIn()) &&
      !isAdministrator(services_.config, client))
    throw Refusal(Refusal::Code::kPriorityRaise);
  client.options().priority = priority;
}

int Administration::jobPriority(const Config& config, const BurnHost::Identity& identity,
                                const BurnOptions& options) {
  // BurnJob::queueJob asks for this whenever a job joins a queue, so a level chosen later does not
  // move a job already waiting there.
  return options.priority.value_or(defaultPriority(config, identity.userName, identity.loggedIn));
}

void Administration::requireAdministrator(const ClientSession& client) const {
  client.requireLogin();
  if (!isAdministrator(services_.config, client)) {
    Log::get().info("refused to " + client.userName() + ": not an administrator");
    throw Refusal(Refusal::Code::kNotAdministrator);
  }
}

std::vector<Administration::Job> Administration::jobs(const ClientSession& client) const {
  requireAdministrator(client);
  std::vector<Job> out;
  // A copy keeps its place in the reader queue while it waits for a writer, so one connection
  // number can appear in both parts of the list.
  for (const QueuePlace& p : services_.engine.writerQueue().places()) out.push_back({p, "writer"});
  for (const QueuePlace& p : services_.engine.readerQueue().places()) out.push_back({p, "reader"});
  return out;
}

// The change returns true when the queue had such a job. Both results are taken before the test,
// because joining the calls with || would skip the reader queue after a hit.
void Administration::changeWaiting(const std::function<bool(ServiceQueue&)>& change) {
  // A copy waits for a reader first and then for a writer: both count.
  const bool writer = change(services_.engine.writerQueue());
  const bool reader = change(services_.engine.readerQueue());
  if (!writer && !reader) throw Refusal(Refusal::Code::kNoSuchJob);
}

void Administration::hold(const ClientSession& client, int job) {
  requireAdministrator(client);
  changeWaiting([job](ServiceQueue& q) { return q.hold(job, true); });
  record(client, {"hold", "job", std::to_string(job)});
}

void Administration::release(const ClientSession& client, int job) {
  requireAdministrator(client);
  changeWaiting([job](ServiceQueue& q) { return q.hold(job, false); });
  record(client, {"release", "job", std::to_string(job)});
}

void Administration::cancel(const ClientSession& client, int job) {
  requireAdministrator(client);
  changeWaiting([job](ServiceQueue& q) { return q.cancel(job); });
  record(client, {"cancel", "job", std::to_string(job)});
}

void Administration::setPriority(const ClientSession& client, int job, int priority) {
  client.requireLogin();
  if (priority < ServiceQueue::kLowestPriority || priority > ServiceQueue::kHighestPriority)
    throw Refusal(Refusal::Code::kMissingOrInvalidArgument);
  const bool administrator = isAdministrator(services_.config, client);
  if (!administrator) {
    // The owner may only lower its own job's level.
    bool found = false;
    for (ServiceQueue* q : {&services_.engine.writerQueue(), &services_.engine.readerQueue()}) {
      for (const QueuePlace& p : q->places()) {
        // A started job is passed over, so an owner who names only a running job gets kNoSuchJob.
        if (p.job.connection != job || p.started) continue;
        found = true;
        if (p.job.owner != client.userName()) throw Refusal(Refusal::Code::kNotYourJob);
        // Staying level is allowed: a job at 3 may go to 2 or stay at 3, but 4 is refused.
        if (priority > p.job.priority) throw Refusal(Refusal::Code::kPriorityRaise);
      }
    }
    if (!found) throw Refusal(Refusal::Code::kNoSuchJob);
  }
  changeWaiting([job, priority](ServiceQueue& q) { return q.setPriority(job, priority); });
  const std::vector<std::string> action = {"priority", "job", std::to_string(job), std::to_string(priority)};
  // Only an administrator's change enters the admin history; an owner's goes to the log alone.
  if (administrator)
    record(client, action);
  else
    Log::get().info(client.userName() + ": priority job " + std::to_string(job) + " " +
                    std::to_string(priority));
}

void Administration::removeSession(const ClientSession& client, const std::string& owner,
                                   const std::string& name) {
  requireAdministrator(client);
  Store& store = services_.engine.store();
  // Asked before removing, so an unknown name is refused instead of being recorded as removed.
  if (!store.hasSession(owner, name)) throw Refusal(Refusal::Code::kNoSuchStoredSession);
  store.removeSession(owner, name);
  record(client, {"remove", "session", owner, name});
}

void Administration::setWriterInService(const ClientSession& client, int writer, bool inService) {
  requireAdministrator(client);
  // The same bound as in BurnJob::reserveWriter: configured writers beyond the status table's
  // entries cannot be named. Writer 1 is entry 0.
  const int writers =
      static_cast<int>(std::min<size_t>(services_.config.writers.size(), DriveStatusTable::kEntries));
  if (writer < 1 || writer > writers) throw Refusal(Refusal::Code::kNoSuchWriter);
  // Through the writer's health: the mark outlives a restart, and a
  // returned writer starts counting its failures in a row again.
  services_.engine.writerHealth().setOutOfService(writer - 1, !inService);
  record(client, {inService ? "return" : "out-of-service", "writer", std::to_string(writer)});
}

void Administration::record(const ClientSession& client, const std::vector<std::string>& action) {
  std::string text;
  // The log gets one line, such as "hold job 7" from three words, while the history receives the
  // words separately.
  for (const std::string& word : action) text += (text.empty() ? "" : " ") + word;
  Log::get().info("administrator " + client.userName() + ": " + text);
  services_.history.recordAdminAction(client.userName(), action, time(nullptr));
}

}  // namespace kelvane
