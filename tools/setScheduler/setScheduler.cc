// setScheduler PID RR PRIORITY: gives process PID the real-time round-robin
// policy at PRIORITY. Exit status 0 on success; otherwise a message on
// standard error and 1 (bad arguments: 2).
#include <sched.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

int usage(const char* why) {
  fprintf(stderr, "setScheduler: %s\nusage: setScheduler PID RR PRIORITY\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage("expected three arguments");
  long pid;
  // The minimum is 1 because sched_setscheduler takes 0 to mean the calling process.
  if (!parseInt(argv[1], 1, INT_MAX, &pid)) return usage("PID must be a positive number");
  if (strcmp(argv[2], "RR") != 0) return usage("the only policy is RR");
  // The limits are asked from the system; on Linux they are 1 and 99.
  int minPriority = sched_get_priority_min(SCHED_RR);
  int maxPriority = sched_get_priority_max(SCHED_RR);
  long priority;
  if (!parseInt(argv[3], minPriority, maxPriority, &priority)) {
    fprintf(stderr, "setScheduler: PRIORITY must be a number from %d to %d\n", minPriority,
            maxPriority);
    return 2;
  }
  struct sched_param param {};
  param.sched_priority = static_cast<int>(priority);
  if (sched_setscheduler(static_cast<pid_t>(pid), SCHED_RR, &param) != 0) {
    // Kept at once, since later library calls may change errno.
    int err = errno;
    fprintf(stderr, "setScheduler: cannot set process %ld to RR %ld: %s\n", pid, priority,
            strerror(err));
    return 1;
  }
  return 0;
}
