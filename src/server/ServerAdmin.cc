// The protocol's commands for running the queue: the administrator's list
// of jobs, hold, release and cancel, priorities, the removal of any stored
// session and writers taken out of service. The work and the rights are
// Administration's; here are the reading of the numbers and the replies.
#include <climits>
#include <cstdint>

#include "base/Format.h"
#include "base/Refusal.h"
#include "client/Administration.h"
#include "server/ArgumentCodec.h"
#include "server/CommandHandlers.h"
#include "server/CommandRow.h"
#include "server/Server.h"

namespace kelvane {
namespace commands {
namespace {

Administration administration(Server& s) {
  const Server::Services& services = s.services();
  return Administration({services.config, services.engine, services.writers, services.history});
}

int numberArg(const std::string& text) {
  int64_t n = 0;
  if (!leadingDecimal(text, n) || n < INT_MIN || n > INT_MAX)
    throw Refusal(Refusal::Code::kMissingOrInvalidArgument);
  return static_cast<int>(n);
}

}  // namespace

void listJobs(Server& s, const CommandLine&) {
  // One HINT per job: number, queue, state, priority, place, size in KB,
  // command, then the owner and the user the pages show (escaped names).
  for (const Administration::Job& job : administration(s).jobs(s.clientSession())) {
    const QueuePlace& p = job.place;
    s.toClient("HINT", "%d %s %s %d %d %lld %s %s %s", p.job.connection, job.queue, job.state(),
               p.job.priority, p.place + 1, static_cast<long long>(p.job.kbytes), p.job.kind.c_str(),
               escapeName(p.job.owner).c_str(), escapeName(p.job.shown).c_str());
  }
}

void holdJob(Server& s, const CommandLine& cmd) {
  const int job = numberArg(cmd.arg(1));
  administration(s).hold(s.clientSession(), job);
  s.sendOK("job %d held", job);
}

void releaseJob(Server& s, const CommandLine& cmd) {
  const int job = numberArg(cmd.arg(1));
  administration(s).release(s.clientSession(), job);
  s.sendOK("job %d released", job);
}

void cancelJob(Server& s, const CommandLine& cmd) {
  const int job = numberArg(cmd.arg(1));
  administration(s).cancel(s.clientSession(), job);
  s.sendOK("job %d cancelled", job);
}

void setJobPriority(Server& s, const CommandLine& cmd) {
  const int job = numberArg(cmd.arg(1));
  const int level = numberArg(cmd.arg(2));
  administration(s).setPriority(s.clientSession(), job, level);
  s.sendOK("job %d priority %d", job, level);
}

void setPriority(Server& s, const CommandLine& cmd) {
  administration(s).setOwnPriority(s.clientSession(), numberArg(cmd.arg(1)));
}

void removeStoredSession(Server& s, const CommandLine& cmd) {
  administration(s).removeSession(s.clientSession(), cmd.arg(1), cmd.arg(2));
  s.sendOK("session removed");
}

void takeWriterOut(Server& s, const CommandLine& cmd) {
  const int writer = numberArg(cmd.arg(1));
  administration(s).setWriterInService(s.clientSession(), writer, false);
  s.sendOK("writer %d out of service", writer);
}

void returnWriter(Server& s, const CommandLine& cmd) {
  const int writer = numberArg(cmd.arg(1));
  administration(s).setWriterInService(s.clientSession(), writer, true);
  s.sendOK("writer %d in service", writer);
}

}  // namespace commands
}  // namespace kelvane
