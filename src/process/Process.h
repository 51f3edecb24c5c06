// Process: one external tool run as a child with pipes on its standard
// streams, its output handed out line by line (optionally echoed to a file or
// the log) and its exit status decoded. Created, used and destroyed by one
// thread; never shared. The destructor kills and reaps a child still running,
// so a child never outlives its Process.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/UniqueFd.h"
#include "process/LineReader.h"

namespace kelvane {

class Process {
 public:
  /// The program and at most 254 arguments.
  static constexpr int kMaxArgs = 255;
  /// Longer arguments are cut to this many characters.
  static constexpr size_t kMaxArgLength = 1023;
  /// Exit status of a child whose program could not be executed.
  static constexpr int kExecFailed = 128;
  /// Exit status of a child that could not enter its working directory.
  static constexpr int kChdirFailed = 129;
  /// getResult: waiting failed / the child stopped / base for a signal.
  static constexpr int kWaitFailed = 256;
  static constexpr int kStopped = 257;
  static constexpr int kSignalBase = 1000;

  /// program: a name searched in PATH, or a path.
  explicit Process(std::string program);
  /// Kills (SIGKILL) and reaps a child still running; closes every pipe.
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  /// Appends one argument (cut to kMaxArgLength). Throws Exception
  /// "Process::addArg: to many args" when kMaxArgs entries are there.
  void addArg(const std::string& arg);
  /// addArg of a printf text. Never pass outside text as fmt.
  void addArgFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  /// Appends the words of text split at blanks and tabs (empty words skipped).
  void addArgWords(const std::string& text);
  /// addArg of each entry in order.
  void addArgs(const std::vector<std::string>& args);
  const std::vector<std::string>& args() const { return args_; }
  const std::string& program() const { return args_[0]; }

  /// The child's standard input will be fd instead of a new pipe. The Process
  /// owns fd from now on.
  void setStdin(UniqueFd fd);

  /// Echo target for the lines read: with logLevel above 8 the file at path
  /// (directories made with mode 0700; no echo if it cannot be opened),
  /// otherwise the log at level 5.
  void setOutputFile(const std::string& path, int logLevel);
  /// The echo file name "<logDir>/<user>/<connection start>.<counter>". A
  /// slash in user becomes "_" so the file stays inside logDir.
  static std::string outputFileName(const std::string& logDir, const std::string& user,
                                    time_t connectionStart, int counter);

  /// Logs the program and the arguments at level 4.
  void logArgs() const;

  /// Starts the child in directory (empty: the current one). With
  /// separateErrors the lines are read from its error stream and its standard
  /// output is left to the caller; otherwise both are merged. Throws
  /// Exception "outPipe failed", "inPipe failed", "errPipe failed",
  /// "fork failed". REQUIRES: not started yet.
  void start(const std::string& directory = "", bool separateErrors = false);

  /// The next output line, or nullopt at the end of the output (or when not
  /// started / already reaped). timeoutSeconds <= 0 waits for ever; otherwise
  /// throws Exception "timeout" when no line comes in time. Copies the line
  /// to the echo target.
  virtual std::optional<std::string> readLine(int timeoutSeconds);

  /// start() with merged output, readLine(0) until the end, getResult().
  int run();

  /// Waits for the child and returns: -1 never started, 0..255 exit status
  /// (128 not executable, 129 no working directory), 256 waiting failed,
  /// 257 stopped, 1000+n killed by signal n. No lines can be read afterwards.
  int getResult();
  /// SIGTERM to a running child, then getResult().
  int terminate();

  /// True when readLine would not need to read the pipe.
  bool hasLine();
  /// The parent's read ends of stdout / stderr, -1 when absent.
  int stdoutFd() const { return stdoutRead_.get(); }
  int stderrFd() const { return stderrRead_.get(); }
  /// The descriptor the lines come from (stderr or stdout), -1 when none.
  int lineFd() const;
  /// A close-on-exec duplicate of the stdout read end (to feed another
  /// child with setStdin). Throws Exception on failure.
  UniqueFd dupStdout() const;
  /// Grows the pipe of fd to hold bytes (at most the system's
  /// /proc/sys/fs/pipe-max-size), so that a producer feeding another child
  /// runs ahead in larger steps. Never shrinks it; failure is harmless.
  /// Returns the pipe's size afterwards, -1 when fd is not a pipe.
  static int enlargePipe(int fd, int bytes);
  pid_t pid() const { return pid_; }
  int result() const { return result_; }

  // Raw pumping for tools that stream data through stdin and stdout.
  /// One non-blocking read from stdout; -1 with errno EAGAIN when empty.
  ssize_t readRaw(void* buffer, size_t size);
  /// One non-blocking write to stdin; -1 with errno EAGAIN when full, and
  /// with EPIPE (never a SIGPIPE) when the child no longer reads.
  ssize_t writeRaw(const void* buffer, size_t size);
  /// write(2) to a pipe whose reader may have gone away: fails with EPIPE
  /// instead of raising SIGPIPE in whatever process hosts the caller.
  static ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size);
  /// Closes the stdin write end: the child sees the end of its input.
  void closeStdin();
  /// Blocks until stdout is readable or stdin writable (timeoutMs < 0: for
  /// ever). Returns false on time-out.
  bool waitReady(int timeoutMs = -1);

  /// Sends sig to the child of every Process that has not been reaped yet
  /// (the daemon's stop ends its tools this way).
  static void signalAll(int sig);
  /// How many children are started and not yet reaped.
  static size_t liveCount();

 private:
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  int result_ = -1;
  UniqueFd stdinRead_, stdinWrite_;
  UniqueFd stdoutRead_, stdoutWrite_;
  UniqueFd stderrRead_, stderrWrite_;
  bool separateErrors_ = false;
  std::unique_ptr<LineReader> inStream_;
  // Echo target: a file, or the log when echoToLog_.
  FILE* echoFile_ = nullptr;
  bool echoToLog_ = false;
};

}  // namespace kelvane
