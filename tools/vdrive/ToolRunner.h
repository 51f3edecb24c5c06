// ToolRunner: test support that runs one of the built programs (the simulated
// drives' tools) on a given state directory and collects what it printed.
// Header only, used by the tests of this directory; each run is bounded in
// time and its child is killed and reaped when the bound passes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace kelvane::vdrive::testing {

struct ToolResult {
  int status = -1;     // exit status, or -1 when killed
  int signal = 0;      // the signal that ended the tool
  std::string output;  // standard output and error, merged
  bool timedOut = false;

  /// The output cut into lines as the server's line reader cuts it: at line
  /// feeds and carriage returns, and at backspaces, where the next line is
  /// written over the end of the last one (empty lines dropped).
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < output.size(); ++i) {
      char c = output[i];
      if (c == '\b') {
        if (!cur.empty()) out.push_back(cur);
        size_t back = 0;
        while (i < output.size() && output[i] == '\b') ++back, ++i;
        --i;
        cur.resize(cur.size() > back ? cur.size() - back : 0);
      } else if (c == '\n' || c == '\r') {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
  }
  bool has(const std::string& text) const { return output.find(text) != std::string::npos; }
  /// The first line that begins with prefix, or "".
  std::string lineStarting(const std::string& prefix) const {
    for (const std::string& l : lines())
      if (l.compare(0, prefix.size(), prefix) == 0) return l;
    return "";
  }
};

class ToolRunner {
 public:
  explicit ToolRunner(std::string stateDir) : stateDir_(std::move(stateDir)) {}
  ToolRunner(const ToolRunner&) = delete;
  ToolRunner& operator=(const ToolRunner&) = delete;
  /// Kills and reaps every child that was started but not finished.
  ~ToolRunner() {
    for (Child& c : outputs_) {
      kill(c.pid, SIGKILL);
      while (waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      close(c.fd);
    }
  }

  /// The path of a program of the build directory.
  static std::string program(const std::string& name) { return std::string(KELVANE_BINARY_DIR) + "/" + name; }

  /// Runs the program (a path, or a name looked up along PATH) with args;
  /// standard input from stdinPath (or /dev/null).
  ToolResult run(const std::string& name, const std::vector<std::string>& args,
                 const std::string& stdinPath = "",
                 std::chrono::seconds limit = std::chrono::seconds(60)) const {
    pid_t pid = start(name, args, stdinPath);
    return finish(pid, limit);
  }

  /// Starts the program and returns its pid; finish() collects it.
  pid_t start(const std::string& name, const std::vector<std::string>& args,
              const std::string& stdinPath = "") const {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    const std::string& path = name;
    std::vector<std::string> argStore = {path};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = {"KELVANE_VDRIVE_DIR=" + stateDir_};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).compare(0, 19, "KELVANE_VDRIVE_DIR=") != 0) envStore.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = path.find('/') != std::string::npos
                 ? posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data())
                 : posix_spawnp(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    if (rc != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      return -1;
    }
    outputs_.push_back({pid, fds[0], ""});
    return pid;
  }

  /// Reads the started program's output until it holds text (true) or the
  /// output ends or limit passes (false). What was read stays for finish().
  bool waitFor(pid_t pid, const std::string& text,
               std::chrono::seconds limit = std::chrono::seconds(30)) const {
    Child* c = child(pid);
    if (c == nullptr) return false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (c->out.find(text) == std::string::npos) {
      if (!readSome(*c, deadline)) return false;
    }
    return true;
  }

  ToolResult finish(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    ToolResult r;
    Child* c = child(pid);
    if (c == nullptr) {
      r.output = "cannot start the program";
      return r;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (readSome(*c, deadline)) {
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timedOut = true;
      kill(pid, SIGKILL);
    }
    r.output = c->out;
    close(c->fd);
    for (auto it = outputs_.begin(); it != outputs_.end(); ++it)
      if (it->pid == pid) {
        outputs_.erase(it);
        break;
      }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
  }

  /// kelvane-vdrive with args; the result's status must be checked by the caller.
  ToolResult control(const std::vector<std::string>& args) const {
    return run(program("kelvane-vdrive"), args);
  }
  /// cdrecord-dummy with args.
  ToolResult cdrecord(const std::vector<std::string>& args, const std::string& stdinPath = "") const {
    return run(program("cdrecord-dummy"), args, stdinPath);
  }

 private:
  struct Child {
    pid_t pid;
    int fd;           // read end of its output pipe
    std::string out;  // output read so far
  };

  Child* child(pid_t pid) const {
    for (Child& c : outputs_)
      if (c.pid == pid) return &c;
    return nullptr;
  }

  // One read of the child's output; false at its end or at the deadline.
  static bool readSome(Child& c, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {c.fd, POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) continue;
      char buf[65536];
      ssize_t got = read(c.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      c.out.append(buf, static_cast<size_t>(got));
      return true;
    }
  }

  std::string stateDir_;
  mutable std::vector<Child> outputs_;  // started children, not yet finished
};

}  // namespace kelvane::vdrive::testing
