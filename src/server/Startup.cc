#include "server/Startup.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/ThreadTop.h"
#include "base/TimeText.h"
#include "base/UniqueFd.h"
#include "base/UniqueFile.h"
#include "base/Version.h"
#include "client/Accounts.h"
#include "client/Engine.h"
#include "client/History.h"
#include "config/Config.h"
#include "net/ConnectionPool.h"
#include "net/ServerSocket.h"
#include "net/Socket.h"
#include "process/Process.h"
#include "server/ApiService.h"
#include "server/ConnectionSecurity.h"
#include "server/ConnectionThread.h"
#include "server/DaemonServices.h"
#include "web/Status.h"

namespace kelvane {
namespace {

pid_t mainPid = -1;

// SIGHUP and SIGTERM are blocked in every thread (the mask is set before the
// first thread exists and inherited) and taken by one thread of its own with
// sigwait, where logging, reopening the log and exiting are safe. Children
// get a cleared mask before exec.
sigset_t controlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

// What a SIGTERM does, wherever it is taken.
[[noreturn]] void endOnTerm() {
  Log::get().log(1, "sigTermHandler: preparing for termination");
  // Tools still running would outlive us (and hold the drives).
  Process::signalAll(SIGTERM);
  fflush(nullptr);
  // Detached connection threads may be running: end without tearing
  // down process-wide objects under them.
  _exit(0);
}

// A pause between two attempts to bind a port that an old instance still
// holds, which may go on for ten minutes before any thread takes the
// control signals: a SIGTERM (blocked, so it waits) ends the daemon there
// as it would later, instead of being left until the port is free.
void waitForPortOrTerm(std::chrono::milliseconds pause) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause);
  const struct timespec time = {static_cast<time_t>(seconds.count()),
                                static_cast<long>((pause - seconds).count() * 1000000)};
  if (sigtimedwait(&term, nullptr, &time) == SIGTERM) endOnTerm();
}

void ignorePipe(int) {}

// A crash leaves shared state (locks, tables) undefined, so the whole daemon
// ends; a supervisor restarts it. The note is written without locks.
void crashHandler(int sig) {
  const char* text = sig == SIGSEGV  ? "sigSegvHandler: preparing for termination\n"
                     : sig == SIGBUS ? "sigBusHandler: preparing for termination\n"
                                     : "sigAbrtHandler: preparing for termination\n";
  int fd = Log::get().fileDescriptor();
  if (fd >= 0) (void)!write(fd, text, strlen(text));
  signal(sig, SIG_DFL);
  raise(sig);
}

void signalLoop(ConnectionSecurity& security, History& history) {
  sigset_t set = controlSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      Log::get().log(1, "sigHupHandler: reopening the log file");
      Log::get().reopen();
      // A renewed certificate: new connections get it, running ones (a
      // burn) keep the session they have.
      if (security.offersTLS()) {
        try {
          Log::get().log(1, "TLS certificate renewed: " + security.renew());
        } catch (const Exception& e) {
          Log::get().log(1, "TLS certificate not renewed, the old one stays: " + e.message());
        }
      }
    } else if (sig == SIGTERM) {
      history.beginShutdown();
      endOnTerm();
    }
  }
}

void installSignalHandlers(ConnectionSecurity& security, History& history) {
  std::thread([&security, &history] {
    runAtThreadTop([&security, &history] { signalLoop(security, history); });
  }).detach();
  // A handler, not SIG_IGN: a handled signal is reset to its default in the
  // tools we exec, an ignored one would stay ignored there.
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = ignorePipe;
  sigaction(SIGPIPE, &sa, nullptr);
  sa.sa_handler = crashHandler;
  sa.sa_flags = SA_RESETHAND;
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
  sigaction(SIGABRT, &sa, nullptr);
}

void writePidFile() {
  const char* name = getenv("pidFile");
  std::string path = name ? name : "/var/run/Kelvane.pid";
  UniqueFile f = openFile(path, "we");
  if (!f) return;
  fprintf(f.get(), "%d\n", static_cast<int>(getpid()));
}

// Hands a log file of an earlier start as root to the daemon's user. logDir
// belongs to that user, who may have put a link or another's file there:
// nothing is followed, and only a plain file with no other name is given
// away (one that root left there), never what the user pointed it to.
void handOverLogFile(const std::string& logDir, const char* name, uid_t user, gid_t group) {
  UniqueFd dir(::open(logDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  UniqueFd file(::openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return;
  if (st.st_uid == user && st.st_gid == group) return;
  (void)!::fchown(file.get(), user, group);
}

void fail(const std::string& message) {
  fprintf(stderr, "%s\n", message.c_str());
  Log::get().log(1, message);
}

}  // namespace

std::optional<std::string> dropPrivileges(const std::string& userName, uid_t userId, gid_t groupId) {
  // The supplementary groups too: root's would otherwise stay with us.
  if (initgroups(userName.c_str(), groupId) != 0) (void)!setgroups(0, nullptr);
  if (setgid(groupId) != 0)
    return "Cannot change to group " + std::to_string(groupId) + ": " + strerror(errno);
  if (setuid(userId) != 0) return "Cannot change to user " + userName + ": " + strerror(errno);
  return std::nullopt;
}

int runDaemon(const DaemonOptions& options, Config& config) {
  sigset_t control = controlSignals();
  pthread_sigmask(SIG_BLOCK, &control, nullptr);
  if (!options.foreground) {
    pid_t child = fork();
    if (child > 0) exit(0);
    // A failed fork leaves us in the foreground, which still serves.
  }
  mainPid = getpid();
  writePidFile();
  handOverLogFile(config.logDir, "connects", config.userId, config.groupId);
  handOverLogFile(config.logDir, "log", config.userId, config.groupId);

  std::unique_ptr<ServerSocket> listener;
  try {
    bool simulation = config.active(Items::simulation);
    config.prepareTool(Items::cdrdaoPath, simulation);
    config.prepareTool(Items::cdrecordPath, simulation);
    config.prepareTool(Items::mkisofsPath, false);
    listener = std::make_unique<ServerSocket>(static_cast<uint16_t>(config.active(Items::portNo)),
                                              ServerSocket::kBindAttempts, ServerSocket::kBindPause,
                                              waitForPortOrTerm);
  } catch (const Exception& e) {
    Log::get().open(options.toStdout);
    fail(e.message());
    return 1;
  }
  // The key is read while still root, like the port is opened: it may be a
  // file only root can read. The services take it over once they exist.
  ConnectionSecurity security;
  std::optional<Exception> tlsFailure;
  try {
    security.configure(config.TLScertificateFile, config.TLSkeyFile, config.TLSonly,
                       config.active(Items::portNo), config.groupName);
  } catch (const Exception& e) {
    tlsFailure = e;  // logged once the log is open; the check shows it too
  }

  if (std::optional<std::string> error = dropPrivileges(config.userName, config.userId, config.groupId)) {
    Log::get().open(options.toStdout);
    fail(*error);
    return 1;
  }
  umask(077);
  unsetenv("HOME");
  Log::get().open(options.toStdout);
  Log::get().log(1, std::string("*** ") + kProductName + " " + kVersion + ", " + ctimeText(time(nullptr)));
  Log::get().log(1, "uid = " + std::to_string(getuid()) + ", euid = " + std::to_string(geteuid()) +
                        ", gid = " + std::to_string(getgid()) + ", egid = " + std::to_string(getegid()));

  if (tlsFailure)
    Log::get().log(1, "TLS is off: " + tlsFailure->message());
  else if (security.offersTLS())
    Log::get().log(1, "TLS on port " + std::to_string(config.active(Items::portNo)) + ": " +
                          security.context()->description() +
                          (security.refusesPlain() ? ", plain connections refused" : ""));

  const char* path = getenv("PATH");
  Log::get().info(std::string("PATH=") + (path ? path : ""));
  config.reload();
  if (config.firstError()) Log::get().log(1, "exception: " + config.firstError()->message());
  // Never destroyed: detached connection threads use it while the process exits.
  DaemonServices* services = new DaemonServices(config);
  services->security.takeOver(security);
  Status& status = services->status;
  status.setSources(services->statusSources());
  // The status service (history, recent jobs, the status page and the
  // machine-readable documents, its own port) in any case.
  status.startStatus(services->web.pages, services->security.refusesPlain());
  services->history.addJobListener(status.jobListener());
  // Sets the configuration-error flag; makes the engine only without error.
  services->engine.start();

  installSignalHandlers(services->security, services->history);

  // The hot folder: a front end of its own, beside the connections.
  if (!config.hotFolder.empty()) {
    try {
      HotFolder::Settings folder;
      folder.path = config.hotFolder;
      folder.settle = std::chrono::seconds(std::max(0, config.hotFolderSettleSeconds));
      folder.jobs = std::max<int>(1, static_cast<int>(config.writers.size()));
      services->hotFolder = std::make_unique<HotFolder>(services->protocol(), folder);
      services->hotFolder->start();
      Log::get().log(1, "hotFolder: watching " + config.hotFolder);
    } catch (const Exception& e) {
      Log::get().log(1, "hotFolder is off: " + e.message());
    }
  }

  // The job API's log-ins; the idle time of a token can be shortened for
  // tests (KELVANE_API_IDLE_SECONDS).
  std::chrono::seconds idle = TokenTable<ApiConnection>::kIdle;
  if (const char* seconds = getenv("KELVANE_API_IDLE_SECONDS"); seconds && atoi(seconds) > 0)
    idle = std::chrono::seconds(atoi(seconds));
  for (const std::string& word : services->proxies.rejected())
    Log::get().log(1, "trustedProxies: \"" + word + "\" is no IPv4 address or network, left out");
  services->api =
      std::make_unique<ApiService>(services->protocol(), services->status,
                                   ApiService::Limits{services->idleLogIns, services->eventStreams,
                                                      services->proxies, services->loginThrottle},
                                   idle);
  ConnectionPool pool(std::move(listener), [services](std::unique_ptr<Socket> socket) {
    ConnectionThread::serve(std::move(socket), *services);
  });
  pool.start();
  fail(pool.waitForFailure().message());
  return 1;
}

}  // namespace kelvane
