#include "process/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Mutex.h"

extern char** environ;

namespace kelvane {
namespace {

// The children of every Process not yet reaped, so that a daemon that is
// told to stop can end its tools instead of leaving them behind.
struct LiveChildren {
  Mutex mutex;
  std::set<pid_t> pids GUARDED_BY(mutex);
};
LiveChildren& liveChildren() {
  static LiveChildren* children = new LiveChildren();  // never destroyed
  return *children;
}

/// fork() with the child entered in the registry before anyone can signal
/// the registry's pids. The child leaves the lock as it is: it only execs.
pid_t forkRegistered() NO_THREAD_SAFETY_ANALYSIS {
  LiveChildren& children = liveChildren();
  children.mutex.lock();
  pid_t pid = fork();
  if (pid != 0) {
    if (pid > 0) children.pids.insert(pid);
    children.mutex.unlock();
  }
  return pid;
}

/// Creates every missing directory leading to (and including) dir, mode 0700.
void makeDirs(const std::string& dir) {
  // For "/a/b" this makes "/a" at pos 2 and "/a/b" at pos 4; starting at 1 skips the root. The
  // result of mkdir is ignored because a directory may already exist.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      std::string part = dir.substr(0, pos);
      if (!part.empty() && part.back() != '/') mkdir(part.c_str(), 0700);
    }
  }
}

UniqueFd makePipeEnd(int fd) { return UniqueFd(fd); }

bool makePipe(UniqueFd* readEnd, UniqueFd* writeEnd) {
  int fds[2];
  // Close-on-exec keeps these ends out of tools started by other threads; an inherited write end
  // would hold back the end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  *readEnd = makePipeEnd(fds[0]);
  *writeEnd = makePipeEnd(fds[1]);
  return true;
}

/// Where execve is tried, in order: the program itself when it holds a
/// slash, else each directory of PATH (an empty entry is the current one).
std::vector<std::string> execCandidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> result;
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    result.push_back(dir.empty() ? program : dir + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return result;
}

// The helpers below run in the child between fork and exec: only
// async-signal-safe calls, no allocation.

void childMark(int fd, const char* text) {
  if (fd < 0) return;
  ssize_t ignored = write(fd, text, strlen(text));
  (void)ignored;
}

/// Moves fd above the standard descriptors so that the dup2 calls onto 0, 1
/// and 2 cannot clobber a source that happens to be one of them.
int aboveStandardFds(int fd) {
  if (fd < 0 || fd > 2) return fd;
  return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// Writes value and a closing NUL to out, which must have room for both; value must not be
// negative. 407 is stored as 7, 0, 4 and copied out backwards.
void appendDecimal(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

}  // namespace

Process::Process(std::string program) { args_.push_back(std::move(program)); }

Process::~Process() {
  if (pid_ > 0 && result_ == -1) {
    kill(pid_, SIGKILL);
    getResult();
  }
  Log::get().debug("Process", "~Process() " + args_[0] + " " + std::to_string(pid_) +
                                  " result = " + std::to_string(result_));
  if (echoFile_) fclose(echoFile_);
}

void Process::addArg(const std::string& arg) {
  if (static_cast<int>(args_.size()) >= kMaxArgs) throw Exception("Process::addArg: to many args");
  args_.push_back(arg.size() > kMaxArgLength ? arg.substr(0, kMaxArgLength) : arg);
}

void Process::addArgFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vstrprintf(fmt, ap);
  va_end(ap);
  addArg(text);
}

void Process::addArgWords(const std::string& text) {
  for (const std::string& word : splitWords(text)) addArg(word);
}

void Process::addArgs(const std::vector<std::string>& args) {
  for (const std::string& a : args) addArg(a);
}

void Process::setStdin(UniqueFd fd) { stdinRead_ = std::move(fd); }

void Process::setOutputFile(const std::string& path, int logLevel) {
  if (echoFile_) fclose(echoFile_);
  echoFile_ = nullptr;
  echoToLog_ = false;
  if (logLevel > 8) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash));
    // The "e" opens the file close-on-exec, so tools started later do not inherit it.
    echoFile_ = fopen(path.c_str(), "we");
  } else {
    echoToLog_ = true;
  }
}

std::string Process::outputFileName(const std::string& logDir, const std::string& user,
                                    time_t connectionStart, int counter) {
  std::string name = user;
  for (char& c : name)
    if (c == '/') c = '_';
  if (name.empty() || name == "." || name == "..") name = "unknown";
  struct tm tm {};
  localtime_r(&connectionStart, &tm);
  return strprintf("%s/%s/%4d%02d%02d%02d%02d%02d.%03d", logDir.c_str(), name.c_str(), tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, counter);
}

void Process::logArgs() const {
  Log::get().verbose("Process: <" + args_[0] + ">");
  for (size_t i = 1; i < args_.size(); ++i)
    Log::get().verbose(strprintf("%8d: <", static_cast<int>(i)) + args_[i] + ">");
}

void Process::start(const std::string& directory, bool separateErrors) {
  if (pid_ != -1) throw Exception("Process::start: already started");
  if (!stdinRead_.valid() && !makePipe(&stdinRead_, &stdinWrite_)) throw Exception("outPipe failed");
  if (!makePipe(&stdoutRead_, &stdoutWrite_)) throw Exception("inPipe failed");
  if (separateErrors && !makePipe(&stderrRead_, &stderrWrite_)) throw Exception("errPipe failed");
  separateErrors_ = separateErrors;

  // Everything the child needs is built here: after fork it may not allocate.
  // With the debug category "Process::start" the child writes its progress
  // marks to "<logDir>/childs/<pid>".
  bool trace = false;
  std::string tracePath;
  if (Log::get().debugListed("Process::start")) {
    std::string logDir = Log::get().logDir();
    if (!logDir.empty()) {
      trace = true;
      makeDirs(logDir + "/childs");
      tracePath = logDir + "/childs/";
    }
  }
  size_t tracePrefix = tracePath.size();
  tracePath.resize(tracePrefix + 24, '\0');

  std::vector<std::string> candidates = execCandidates(args_[0]);
  std::vector<char*> argv;
  for (std::string& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  char** envp = environ;
  const char* dir = directory.empty() ? nullptr : directory.c_str();
  int inFd = stdinRead_.get();
  int outFd = stdoutWrite_.get();
  int errFd = separateErrors ? stderrWrite_.get() : outFd;
  int owned[] = {stdinRead_.get(),   stdinWrite_.get(), stdoutRead_.get(),
                 stdoutWrite_.get(), stderrRead_.get(), stderrWrite_.get()};

  pid_ = forkRegistered();
  if (pid_ < 0) {
    pid_ = -1;
    throw Exception("fork failed");
  }
  if (pid_ == 0) {
    int traceFd = -1;
    if (trace) {
      appendDecimal(&tracePath[tracePrefix], static_cast<long>(getpid()));
      traceFd = aboveStandardFds(open(tracePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    }
    childMark(traceFd, "1\n");
    // The daemon ignores SIGPIPE and its threads may block signals; a tool
    // must start with the default behaviour (a writer into a closed pipe dies).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    inFd = aboveStandardFds(inFd);
    outFd = aboveStandardFds(outFd);
    errFd = aboveStandardFds(errFd);
    dup2(inFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    childMark(traceFd, "2\n");
    for (int fd : owned)
      if (fd >= 0 && fd != 0 && fd != 1 && fd != 2) close(fd);
    childMark(traceFd, "3\n");
    if (dir && chdir(dir) != 0) _exit(kChdirFailed);
    childMark(traceFd, "4\n");
    for (std::string& candidate : candidates) execve(candidate.c_str(), argv.data(), envp);
    childMark(traceFd, "5\n");
    if (traceFd >= 0) close(traceFd);
    _exit(kExecFailed);
  }

  Log::get().debug("Process", "start() " + args_[0] + " " + std::to_string(pid_));
  stdinRead_.reset();
  stdoutWrite_.reset();
  stderrWrite_.reset();
  inStream_ = std::make_unique<LineReader>(lineFd());
}

int Process::lineFd() const { return separateErrors_ ? stderrRead_.get() : stdoutRead_.get(); }

UniqueFd Process::dupStdout() const {
  int fd = fcntl(stdoutRead_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw Exception::fromErrno("Process::dupStdout");
  return UniqueFd(fd);
}

int Process::enlargePipe(int fd, int bytes) {
  int size = fcntl(fd, F_GETPIPE_SZ);
  if (size < 0) return -1;
  int limit = bytes;
  std::ifstream maxSize("/proc/sys/fs/pipe-max-size");
  int max = 0;
  if (maxSize >> max && max > 0) limit = std::min(limit, max);
  // A 65536-byte pipe asked for 4194304 with a system maximum of 1048576 is set to 1048576. The
  // size is read back because the kernel may round it up.
  if (size >= limit || fcntl(fd, F_SETPIPE_SZ, limit) < 0) return size;
  return fcntl(fd, F_GETPIPE_SZ);
}

std::optional<std::string> Process::readLine(int timeoutSeconds) {
  if (!inStream_) return std::nullopt;
  std::optional<std::string> line = inStream_->readLine(timeoutSeconds);
  if (line) {
    if (echoFile_) {
      fputs(line->c_str(), echoFile_);
      fputc('\n', echoFile_);
      // Flushed after each line, so the file can be followed while the tool runs.
      fflush(echoFile_);
    } else if (echoToLog_) {
      Log::get().log(5, strprintf("S%05d ", static_cast<int>(pid_)) + *line);
    }
  }
  return line;
}

int Process::run() {
  start("", false);
  // Drained to the end before waiting: a child blocked on a full pipe would not exit, and waitpid
  // would not return.
  while (readLine(0)) {
  }
  return getResult();
}

void Process::signalAll(int sig) {
  LiveChildren& children = liveChildren();
  MutexLock guard(children.mutex);
  for (pid_t pid : children.pids) kill(pid, sig);
}

size_t Process::liveCount() {
  LiveChildren& children = liveChildren();
  MutexLock guard(children.mutex);
  return children.pids.size();
}

int Process::getResult() {
  Log::get().debug("Process", strprintf("getResult() %d %d", static_cast<int>(pid_), result_));
  if (pid_ <= 0 || result_ != -1) return result_;
  inStream_.reset();
  // Wait for the end without reaping (the pid stays taken by the zombie),
  // drop it from the registry, and only then reap: a signalAll() from
  // another thread can never reach a pid the kernel has given to someone
  // else in between.
  siginfo_t info{};
  int w;
  do {
    w = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (w < 0 && errno == EINTR);
  int status = 0;
  pid_t r;
  {
    LiveChildren& children = liveChildren();
    MutexLock guard(children.mutex);
    children.pids.erase(pid_);
    do {
      r = waitpid(pid_, &status, w == 0 ? WNOHANG : 0);
    } while (r < 0 && errno == EINTR);
  }
  if (r < 0) {
    result_ = kWaitFailed;
  } else if (WIFEXITED(status)) {
    result_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_ = kSignalBase + WTERMSIG(status);
  } else {
    result_ = kStopped;
  }
  return result_;
}

int Process::terminate() {
  // After reaping, the system may give the pid to an unrelated process, so only an unreaped child
  // is signalled.
  if (pid_ > 0 && result_ == -1) {
    kill(pid_, SIGTERM);
    getResult();
  }
  return result_;
}

bool Process::hasLine() { return inStream_ && inStream_->hasLine(); }

ssize_t Process::readRaw(void* buffer, size_t size) {
  int fd = stdoutRead_.get();
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  // The flag belongs to the open pipe end, so it stays set and also affects duplicates from
  // dupStdout(). Do not mix with readLine(0) on stdout: LineReader takes EAGAIN for the end of the
  // output.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return read(fd, buffer, size);
}

ssize_t Process::writeRaw(const void* buffer, size_t size) {
  int fd = stdinWrite_.get();
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return writeWithoutSigpipe(fd, static_cast<const char*>(buffer), size);
}

// The signal is blocked in this thread for the write, and a SIGPIPE the
// write caused is consumed; one that was pending before stays pending.
ssize_t Process::writeWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  ssize_t n = ::write(fd, data, size);
  int savedErrno = errno;
  if (n < 0 && savedErrno == EPIPE && !wasPending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  errno = savedErrno;
  return n;
}

void Process::closeStdin() { stdinWrite_.reset(); }

bool Process::waitReady(int timeoutMs) {
  struct pollfd fds[2];
  nfds_t n = 0;
  if (stdoutRead_.valid()) fds[n++] = {stdoutRead_.get(), POLLIN, 0};
  if (stdinWrite_.valid()) fds[n++] = {stdinWrite_.get(), POLLOUT, 0};
  if (n == 0) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int r = poll(fds, n, wait);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the next read or write report it
  }
}

}  // namespace kelvane
