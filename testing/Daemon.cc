/*
 * Runs the daemon as a child process on a temporary instance directory, and runs helper commands
 * to their end. start() fills the directory, calls the prepare hook, picks the port, writes the
 * configuration, spawns the binary and then polls until it serves. running() and stop() both reap
 * the child and set pid_ to -1, so a pid already reaped is not signalled later. restart() repeats
 * start() on the same directory, so each step there must cope with what the run before left
 * behind.
 */
#include "testing/Daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/UniqueFd.h"

extern char** environ;

namespace kelvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string binDir() { return KELVANE_BINARY_DIR; }

// A copy, so that the changes start() makes reach the daemon and not the test process itself.
std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// The comparison takes in the "=", so that key "PATH" does not match an entry such as "PATHS=x".
void setEnv(std::vector<std::string>& env, const std::string& key, const std::string& value) {
  for (auto& e : env) {
    if (e.compare(0, key.size() + 1, key + "=") == 0) {
      e = key + "=" + value;
      return;
    }
  }
  env.push_back(key + "=" + value);
}

// A variable that is missing and one that is empty both give "".
std::string getEnv(const std::vector<std::string>& env, const std::string& key) {
  for (auto& e : env)
    if (e.compare(0, key.size() + 1, key + "=") == 0) return e.substr(key.size() + 1);
  return "";
}

// The result points into strings, which must outlive it and stay unchanged until the spawn is
// done. The null at the end is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A connection to the daemon's port, or none while nothing listens.
UniqueFd connectTo(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// Waits for pid up to timeout; returns the status or -1.
int waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still running at the deadline and not reaped. This differs from the -1 of a failed waitpid, as
  // the callers send SIGKILL on -2 alone.
  return -2;
}

}  // namespace

int Daemon::freePort() {
  // Below the range the kernel takes client ports from: a port of that
  // range, free a moment ago, may meanwhile be the local end of one of the
  // many client connections the other tests make, and the daemon would
  // then wait for it. Where the range starts too low, any free port will do.
  int ephemeralLow = 32768;
  if (FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    if (fscanf(range, "%d", &ephemeralLow) != 1) ephemeralLow = 32768;
    fclose(range);
  }
  constexpr int kLowest = 10000;
  std::random_device seed;
  std::mt19937 pick(seed());
  // With a range starting at 32768 the ports drawn are 10000 to 32767. With a start of 11000 or
  // lower the loop is skipped and the kernel chooses below.
  for (int attempt = 0; ephemeralLow > kLowest + 1000 && attempt < 200; ++attempt) {
    const int port = std::uniform_int_distribution<int>(kLowest, ephemeralLow - 1)(pick);
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The socket closes on return, so the port is not reserved: another process can take it before
    // the daemon binds it.
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return port;
  }
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, which lets the kernel choose one; getsockname() then tells which.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind for free port failed");
  socklen_t len = sizeof addr;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::map<std::string, std::string> Daemon::defaultConfig(const std::string& dir, int port) {
  // The numeric ids stand in when the passwd or group database has no entry for them.
  std::string user = std::to_string(geteuid()), group = std::to_string(getegid());
  if (passwd* pw = getpwuid(geteuid())) user = pw->pw_name;
  if (struct group* gr = getgrgid(getegid())) group = gr->gr_name;
  const std::string bin = binDir();
  return {
      {"user", user},
      {"group", group},
      {"portNo", std::to_string(port)},
      {"homeDir", dir + "/home"},
      {"logDir", dir + "/log"},
      {"spoolDir", dir + "/spool"},
      {"exportDir", dir + "/export"},
      {"defaultFilesDir", dir + "/default_files"},
      {"logLevel", "4"},
      {"simulation", "on"},
      {"cdrecordPath", bin + "/cdrecord"},
      // The real mkisofs, except that -M with a simulated drive reads its disc.
      {"mkisofsPath", bin + "/mkisofs-dummy"},
      {"cdrdaoPath", bin + "/cdrdao"},
      {"growisofsPath", bin + "/growisofs"},
      {"DVDplusRW_formatPath", bin + "/dvd+rw-format"},
      {"verifyPath", bin + "/KLVverify"},
      {"pamHelperPath", bin + "/KLVpam"},
      {"setSchedulerPath", bin + "/setScheduler"},
      {"DVDSupport", "off"},
      {"verify", "off"},
      {"cdrdao", "off"},
      {"waitForCD", "1"},
  };
}

Daemon::Daemon() : Daemon(Options{}) {}

// Kept in options_ because restart() starts from the same options again.
Daemon::Daemon(Options options) : options_(std::move(options)) { start(options_); }

void Daemon::restart() {
  stop();
  start(options_);
}

void Daemon::restartOnTheSamePort() {
  stop();
  // stop() leaves port_ as it was, so start() finds the old number there and skips freePort().
  keepPort_ = true;
  start(options_);
  keepPort_ = false;
}

void Daemon::start(const Options& options) {
  const std::string& dir = dir_.path();
  // The results are not looked at: on a restart the directories exist already and mkdir() fails
  // harmlessly, leaving their contents alone.
  for (const char* sub : {"config", "spool", "log", "home", "export", "default_files", "vdrive"})
    mkdir((dir + "/" + sub).c_str(), 0700);

  if (options.installWebRoot) {
    std::error_code ec;
    // skip_existing lets a restart pass over the pages copied the first time, along with changes a
    // test made to them since.
    std::filesystem::copy(
        std::string(KELVANE_SOURCE_DIR) + "/web", configDir(),
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing, ec);
    if (ec) throw std::runtime_error("cannot copy the web root: " + ec.message());
  }
  // Written after the web root, so an entry under "config/" can replace a shipped page. A restart
  // writes these files again, back to the content given.
  for (const auto& [name, content] : options.files) {
    const std::string path = dir + "/" + name;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      throw std::runtime_error("cannot write " + path);
  }
  // Runs on each start, restarts included. The configuration file is written after it, so one
  // planted by the hook would be overwritten.
  if (options.prepare) options.prepare(dir);
  if (!keepPort_) port_ = freePort();
  auto config = defaultConfig(dir, port_);
  for (const auto& [key, given] : options.config) {
    std::string value = given;
    // 10 is the length of "@INSTANCE@". With the directory /tmp/x, "@INSTANCE@/spool" becomes
    // "/tmp/x/spool"; the loop goes on until none is left.
    for (size_t at; (at = value.find("@INSTANCE@")) != std::string::npos;) value.replace(at, 10, dir);
    if (value.empty())
      config.erase(key);
    else
      config[key] = value;
  }
  {
    std::ofstream out(configFile());
    for (const auto& [key, value] : config) out << key << " = " << value << "\n";
  }

  std::vector<std::string> env = currentEnvironment();
  std::string path = binDir();
  // Each directory goes in front of those before it: {"a", "b"} gives "b:a:" and then the binary
  // directory, so the last one given is searched first.
  for (const auto& p : options.extraPath) path = p + ":" + path;
  std::string oldPath = getEnv(env, "PATH");
  setEnv(env, "PATH", path + ":" + (oldPath.empty() ? "/usr/sbin:/usr/bin:/sbin:/bin" : oldPath));
  setEnv(env, "KelvaneConfig", configFile());
  setEnv(env, "pidFile", dir + "/kelvane.pid");
  setEnv(env, "KELVANE_VDRIVE_DIR", vdriveDir());
  // Set last, so that a test can replace the values above, as DaemonFixture does with
  // KELVANE_VDRIVE_DIR.
  for (const auto& [key, value] : options.env) setEnv(env, key, value);

  std::vector<std::string> argv = {binDir() + "/kelvane", "--fg", "--stdout"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = dir + "/daemon.out";
  // O_TRUNC drops the output of the run before. Without it the wait below could find the old run's
  // "waiting for request..." and return too early.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open above, since it copies the descriptor that standard output has by then.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  auto args = pointers(argv);
  auto envp = pointers(env);
  int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // A failed spawn leaves no usable pid here, and stop() would send a signal to whatever number
    // stood in it.
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
  if (options.waitUntilListening) {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    // From level 4 on the accept loop announces itself once the signal
    // handlers are in place; below that a connection is the only sign.
    // The port takes connections into its backlog before the accept loop
    // runs (the engine starts in between, seconds on a loaded machine under
    // a sanitizer), so one probe waits for the daemon's answer: it says
    // nothing and closes its side, and the daemon treats it as any silent
    // client that left (a greeting or a refusal, then the close). A test's
    // timing starts once the daemon serves.
    bool verbose = config.count("logLevel") && std::atoi(config["logLevel"].c_str()) >= 4;
    UniqueFd probe;
    for (;;) {
      if (verbose) {
        if (output().find("waiting for request...") != std::string::npos) break;
      } else if (!probe) {
        probe = connectTo(port_);
        // Closing the sending side tells the daemon that no request will come, while its answer
        // can still be read.
        if (probe) shutdown(probe.get(), SHUT_WR);
      } else {
        struct pollfd p = {probe.get(), POLLIN, 0};
        // Readable means either an answer or the daemon's close. The 20 ms limit also serves as
        // the pause of this loop, which is why the sleep below is for the time without a probe.
        if (poll(&p, 1, 20) > 0) break;
      }
      // running() ends the wait as soon as the daemon exits, for instance over a bad
      // configuration, instead of after the full 60 seconds.
      if (Clock::now() > deadline || !running())
        throw std::runtime_error("daemon did not listen; output:\n" + output());
      if (!probe) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

Daemon::~Daemon() { stop(); }

bool Daemon::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  // The exit status is used up here, so a stop() after this returns -1 even if the daemon ended
  // normally.
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// The result is the raw wait status: 0 for an exit with status 0, otherwise to be taken apart with
// WIFEXITED and its relatives. It is -1 too when no daemon is running.
int Daemon::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = waitFor(pid_, std::chrono::seconds(10));
  if (status == -2) {
    kill(pid_, SIGKILL);
    waitFor(pid_, std::chrono::seconds(10));
    status = -1;
  }
  pid_ = -1;
  return status;
}

std::string Daemon::output() const { return readFile(dir_.path() + "/daemon.out"); }

bool Daemon::waitForOutput(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  // Looks at least once, even with a timeout of zero.
  do {
    if (output().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  return false;
}

// Collects the output until the command closes it or the time is up, then waits for the exit.
// Reading comes first because a command with more output than the pipe holds would block and never
// exit.
int runCommand(const std::vector<std::string>& argv, std::string* output, std::chrono::milliseconds timeout) {
  int fds[2];
  // O_CLOEXEC keeps these two descriptors out of the command; the copies made by dup2 below do not
  // carry the flag and stay open in it.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> copy = argv;
  auto args = pointers(copy);
  pid_t pid;
  int rc = posix_spawnp(&pid, copy[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process holds the write end, read() cannot report the end of the output, and the
  // loop would last until the deadline.
  writeEnd.reset();
  if (rc != 0) return -1;
  std::string text;
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{readEnd.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = read(readEnd.get(), buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (output) *output = text;
  // At least 100 ms, so that a command whose output ended close to the deadline still gets a
  // moment to exit before it is killed.
  int status =
      waitFor(pid, std::max(std::chrono::milliseconds(100),
                            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
  if (status == -2) {
    kill(pid, SIGKILL);
    waitFor(pid, std::chrono::seconds(5));
    return -1;
  }
  // Turns the wait status into the exit code; a command ended by a signal has none and gives -1.
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kelvane::testing
