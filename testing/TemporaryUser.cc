/*
 * Creates a system account with useradd, runs commands under its ids and deletes it with userdel.
 * The constructor picks the name and looks up the ids, run() forks a child that switches to them,
 * and the destructor removes the account by the same name. Account changes go through one retry
 * loop, since they can fail for a short while.
 */
#include "testing/TemporaryUser.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "base/UniqueFd.h"
#include "testing/Daemon.h"

namespace kelvane::testing {

namespace {

std::atomic<int> made{0};

// useradd and userdel lock the user database; another test's may hold it.
// userdel also waits until no process of the user is left (a test's child
// that has not quite ended yet).
int runRetried(const std::vector<std::string>& argv, std::string* out, int attempts = 20) {
  // A 250 ms pause follows each failure, so the default 20 attempts pause for about 5 s and the
  // destructor's 160 for about 40 s. The last status is returned.
  int status = -1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    status = runCommand(argv, out);
    if (status == 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return status;
}

}  // namespace

TemporaryUser::TemporaryUser() {
  name_ = "kvt" + std::to_string(getpid()) + "x" + std::to_string(made++);
  std::string out;
  if (runRetried({"/usr/sbin/useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                  "--shell", "/usr/sbin/nologin", "--user-group", name_},
                 &out) != 0)
    throw std::runtime_error("useradd " + name_ + " failed: " + out);
  // getpwnam returns storage that a later lookup may overwrite, so the ids are copied out at once.
  passwd* pw = getpwnam(name_.c_str());
  if (pw == nullptr) throw std::runtime_error("no user " + name_ + " after useradd");
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
}

TemporaryUser::~TemporaryUser() {
  std::string out;
  if (runRetried({"/usr/sbin/userdel", name_}, &out, 160) != 0)
    fprintf(stderr, "TemporaryUser: userdel %s failed: %s\n", name_.c_str(), out.c_str());
  // userdel removes the group of the same name with it; one left over by
  // an older userdel goes here.
  if (getgrnam(name_.c_str()) != nullptr) runRetried({"/usr/sbin/groupdel", name_}, &out);
}

int TemporaryUser::run(const std::vector<std::string>& argv, std::string* output,
                       const std::vector<std::string>& env) const {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  environment.insert(environment.end(), env.begin(), env.end());
  // These pointers refer into argv and environment, which must not change before execve. They are
  // built before fork so that the child need not allocate: another thread may have held the heap
  // lock at the fork.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const gid_t gid = gid_;
  const uid_t uid = uid_;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(writeEnd.get(), 1);
    dup2(writeEnd.get(), 2);
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, 0);
    // The uid goes last, because setgroups and setgid need the privilege that setuid gives up.
    // Exit status 126 means the switch failed, 127 that execve did.
    if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // While the parent holds a write end, the read below can never see end of file.
  writeEnd.reset();
  output->clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    // A time-out or an interrupted poll goes back to the top, where the time left is worked out
    // again.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(readEnd.get(), buf, sizeof buf);
    if (n <= 0) break;
    output->append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal, such as the SIGKILL at the deadline, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kelvane::testing
