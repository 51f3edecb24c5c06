// setScheduler PID RR PRIORITY: gives process PID the real-time round-robin
// policy at PRIORITY. Exit status 0 on success; otherwise a message on
// standard error and 1 (bad arguments: 2).
//
// It is installed set-user-id root for the daemon's group, so that the
// daemon can raise the image tool it started. Real-time priority over any
// process would stall the machine, so for anyone but root it raises only a
// process that is the caller's (its real user is the caller's) and a child
// of the caller (the process that ran setScheduler): the daemon's image
// tool, whose parent is the daemon. A child cannot be replaced by another
// process under the same number until its parent has reaped it.
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Accepts a whole decimal number within min..max and writes *value only on success, so callers
// must not use the value after false.
bool parseInt(const char* text, long min, long max, long* value) {
  // strtol would turn an empty text into 0 with nothing left over, which the checks below could
  // accept.
  if (*text == '\0') return false;
  char* end = nullptr;
  // strtol signals overflow through errno but never clears it, so an old error would look like a
  // new one.
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

// The parent and the real user of process pid, from /proc; false when it
// does not exist (or cannot be read).
bool processOwner(long pid, long* parent, long* realUser) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  bool haveParent = false, haveUser = false;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "PPid:") haveParent = static_cast<bool>(fields >> *parent);
    if (key == "Uid:") haveUser = static_cast<bool>(fields >> *realUser);  // real, effective, saved, fs
  }
  return haveParent && haveUser;
}

int usage(const char* why) {
  fprintf(stderr, "setScheduler: %s\nusage: setScheduler PID RR PRIORITY\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage("expected three arguments");
  long pid;
  if (!parseInt(argv[1], 1, INT_MAX, &pid)) return usage("PID must be a positive number");
  if (strcmp(argv[2], "RR") != 0) return usage("the only policy is RR");
  int minPriority = sched_get_priority_min(SCHED_RR);
  int maxPriority = sched_get_priority_max(SCHED_RR);
  long priority;
  if (!parseInt(argv[3], minPriority, maxPriority, &priority)) {
    fprintf(stderr, "setScheduler: PRIORITY must be a number from %d to %d\n", minPriority, maxPriority);
    return 2;
  }
  if (getuid() != 0) {
    long parent = 0, realUser = 0;
    const char* why = nullptr;
    if (!processOwner(pid, &parent, &realUser))
      why = "no such process";
    else if (realUser != static_cast<long>(getuid()))
      why = "it is not the caller's";
    else if (parent != static_cast<long>(getppid()))
      why = "it is not a child of the caller";
    if (why != nullptr) {
      fprintf(stderr, "setScheduler: refusing process %ld: %s\n", pid, why);
      return 1;
    }
  }
  struct sched_param param {};
  param.sched_priority = static_cast<int>(priority);
  if (sched_setscheduler(static_cast<pid_t>(pid), SCHED_RR, &param) != 0) {
    int err = errno;
    fprintf(stderr, "setScheduler: cannot set process %ld to RR %ld: %s\n", pid, priority, strerror(err));
    return 1;
  }
  return 0;
}
