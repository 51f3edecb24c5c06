/*
 * Turns ticket files into queued jobs and runs them, with two kinds of thread. The watcher sleeps
 * in poll(), makes candidates out of inotify events or periodic rescans, and looks at each one
 * when it is due until it can be queued, refused or dropped. Job threads take the front of the
 * queue and run it. Both sides meet in queue_, running_ and stopping_ under mutex_; the maps of
 * watches, folders and candidates are used by the watcher alone and need no lock. Each step is
 * also a rename on disk, which lets a later start pick up what was left.
 */
#include "hotfolder/HotFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/ThreadTop.h"
#include "hotfolder/FolderJob.h"

namespace kelvane {
namespace {

using Clock = std::chrono::steady_clock;

// The most of an interrupted job's log kept when its end is added.
constexpr size_t kMaxLogKept = 1 << 20;

// What happens in an account's subdirectory that can concern a ticket.
constexpr uint32_t kAccountEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                    IN_ATTRIB | IN_MODIFY | IN_ONLYDIR | IN_DONT_FOLLOW;
// Removals are not asked for here: a deleted subdirectory announces itself through IN_IGNORED on
// its own watch.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;

// The NAME of "NAME<ending>", or nullopt. Hidden names (an editor's or a
// copying program's files in the making) are nobody's tickets.
std::optional<std::string> stem(const std::string& file, const std::string& ending) {
  // "a.job" with ".job" gives "a" (5 - 4 = 1 character kept); a bare ".job" is no longer than the
  // ending and gives nullopt.
  if (file.size() <= ending.size() || file[0] == '.' || !file.ends_with(ending)) return std::nullopt;
  return file.substr(0, file.size() - ending.size());
}

// The names in the directory fd (not ".", ".."), sorted so that tickets
// dropped together are taken in their names' order.
std::vector<std::string> namesIn(int fd) {
  std::vector<std::string> names;
  // Opens the directory a second time instead of using fd itself: closedir() closes the descriptor
  // it was given, and a dup() would share its read position, so a second listing would start at
  // the end.
  int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  // fdopendir() takes over the descriptor only when it succeeds, so here it still has to be closed
  // by hand.
  if (!dir) {
    ::close(copy);
    return names;
  }
  while (struct dirent* d = ::readdir(dir))
    if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Writes the whole line even when write() takes it in pieces. An interrupted call is repeated; any
// other failure ends the attempt without telling the caller.
void writeLine(int fd, const std::string& line) {
  for (size_t at = 0; at < line.size();) {
    ssize_t n = ::write(fd, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

}  // namespace

HotFolder::HotFolder(const ClientServices& services, Settings settings)
    : services_(services), settings_(std::move(settings)) {
  // Kept open for the object's life: subdirectories are opened relative to this descriptor, and
  // the check of the mode below is made on it and not on the path a second time.
  root_.reset(::open(settings_.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_) throw Exception::fromErrno("hotFolder " + settings_.path);
  struct stat st;
  if (::fstat(root_.get(), &st) != 0) throw Exception::fromErrno("hotFolder " + settings_.path);
  if (st.st_mode & S_IWOTH)
    throw Exception("hotFolder " + settings_.path +
                    " may be written by anybody, who could then submit jobs as any account");
  // Unlike inotify, this one is required: without it the destructor could not wake a watcher that
  // sleeps with no timeout.
  wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_) throw Exception::fromErrno("hotFolder: eventfd");
  inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_) {
    Log::get().log(1, "hotFolder: cannot watch " + settings_.path + " (" + strerror(errno) +
                          "), looking again every settle time");
    // No exception here: with rescan_ set, watch() calls scanFolder() by the clock and never needs
    // an event.
    rescan_ = true;
  }
}

// Joins all threads before a member is destroyed. Tickets still in queue_ are not run: they stay
// on disk as NAME.queued, which the first scan of the next start turns back into NAME.job.
HotFolder::~HotFolder() {
  {
    // The lock matters for the wakeup too: a worker tests stopping_ and begins its wait under the
    // same mutex, so it cannot miss the notification between the two.
    MutexLock lock(mutex_);
    stopping_ = true;
    for (auto& [job, key] : running_) job->cancel();
    queueChanged_.notify_all();
  }
  // The eventfd keeps its count until it is read, so the watcher wakes even if this comes just
  // before it enters poll().
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  // start() may never have been called, and then there is nothing to join.
  if (watcher_.joinable()) watcher_.join();
  for (std::thread& worker : workers_)
    if (worker.joinable()) worker.join();
}

void HotFolder::start() {
  watcher_ = std::thread([this] { runAtThreadTop([this] { watch(); }); });
  // A setting of 0 or less still gives one job thread; otherwise tickets would be queued and never
  // taken.
  for (int i = 0; i < std::max(1, settings_.jobs); ++i)
    workers_.emplace_back([this] { runAtThreadTop([this] { work(); }); });
}

void HotFolder::watch() {
  if (inotify_) {
    // Added before the first scan: a subdirectory made in between is then either listed by the
    // scan or reported as an event, and one seen both ways is found in folders_ the second time.
    int wd = ::inotify_add_watch(inotify_.get(), settings_.path.c_str(), kFolderEvents);
    if (wd >= 0)
      watched_[wd] = "";
    else
      rescan_ = true;
  }
  scanFolder();
  auto nextRescan = Clock::now() + settings_.settle;
  for (;;) {
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
    }
    Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto it = candidates_.begin(); it != candidates_.end();) {
      // look() moves due forward when it returns false, so the minimum taken below already counts
      // the new time. It must not change candidates_ itself, as this loop holds an iterator into
      // it.
      if (it->second.due <= now && look(it->second)) {
        it = candidates_.erase(it);
        continue;
      }
      if (!next || it->second.due < *next) next = it->second.due;
      ++it;
    }
    if (rescan_) {
      if (now >= nextRescan) {
        scanFolder();
        nextRescan = now + settings_.settle;
      }
      if (!next || nextRescan < *next) next = nextRescan;
    }
    // With no candidate and no rescan to wait for, poll() sleeps until an event or the stop.
    int timeout = -1;
    if (next) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
      // The cast to milliseconds drops the fraction, so one is added: with 4999.6 ms left, 4999
      // would wake too early and find nothing due, while 5000 does not. A time already past
      // becomes 0.
      timeout = static_cast<int>(std::clamp<long long>(ms + 1, 0, INT_MAX));
    }
    // Built afresh each round with revents at 0, so an interrupted poll() reads as no event.
    // poll() ignores a descriptor of -1, which stands in when there is no inotify.
    struct pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {inotify_ ? inotify_.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) throw Exception::fromErrno("hotFolder: poll");
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
    if (!(fds[1].revents & POLLIN)) continue;
    alignas(struct inotify_event) char buf[16384];
    ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
    bool folderChanged = false;
    std::vector<std::string> accountsChanged;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buf + at);
      // Events vary in length: len counts the name with its padding, and is 0 when the event is
      // about the watched directory itself.
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      // Events were lost, so everything known is scanned again. This test comes before the lookup
      // because an overflow event carries the watch number -1, which is not in watched_.
      if (event->mask & IN_Q_OVERFLOW) {
        folderChanged = true;
        for (const auto& [account, folder] : folders_) accountsChanged.push_back(account);
        continue;
      }
      auto watched = watched_.find(event->wd);
      if (watched == watched_.end()) continue;
      // A copy, since erasing the entry below would destroy the string that is still needed for
      // folders_.
      const std::string account = watched->second;
      if (event->mask & IN_IGNORED) {
        // The subdirectory went (or was renamed): its tickets with it.
        watched_.erase(watched);
        folders_.erase(account);
        continue;
      }
      if (account.empty()) {
        folderChanged = true;
        continue;
      }
      const std::string name = event->len ? event->name : "";
      if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) && stem(name, ".running"))
        cancelRunning(account, *stem(name, ".running"));
      // Accounts are collected and scanned once after the batch, however many events name them.
      // The renames done here raise such events too; they cost a scan that finds nothing new.
      if (stem(name, ".job")) accountsChanged.push_back(account);
    }
    if (folderChanged) scanFolder();
    std::sort(accountsChanged.begin(), accountsChanged.end());
    accountsChanged.erase(std::unique(accountsChanged.begin(), accountsChanged.end()), accountsChanged.end());
    for (const std::string& account : accountsChanged) scanAccount(account, false);
  }
}

void HotFolder::scanFolder() {
  for (const std::string& name : namesIn(root_.get())) {
    if (name[0] == '.') continue;
    if (folders_.count(name)) {
      // Without a watch for some directory, known accounts are listed again as well; with all of
      // them watched, their own events do this.
      if (rescan_) scanAccount(name, false);
      continue;
    }
    struct stat st;
    // The link itself is examined, so a symbolic link to a directory does not become an account.
    if (::fstatat(root_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    try {
      // The right side is evaluated first, so a constructor that throws leaves no null entry in
      // folders_, and a later scan tries the name again.
      folders_[name] = std::make_unique<AccountFolder>(root_.get(), name);
    } catch (const Exception& e) {
      Log::get().log(1, "hotFolder: " + e.message());
      continue;
    }
    if (inotify_) {
      const std::string path = settings_.path + "/" + name;
      // Watched before its tickets are listed, for the same reason as the folder itself: nothing
      // dropped in between goes unnoticed.
      int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kAccountEvents);
      if (wd >= 0) {
        watched_[wd] = name;
      } else {
        Log::get().log(1, "hotFolder: cannot watch " + path + ": " + strerror(errno) +
                              "; looking again every settle time");
        rescan_ = true;
      }
    }
    scanAccount(name, true);
  }
}

void HotFolder::scanAccount(const std::string& account, bool first) {
  auto it = folders_.find(account);
  if (it == folders_.end()) return;
  AccountFolder& folder = *it->second;
  const Clock::time_point now = Clock::now();
  for (const std::string& file : namesIn(folder.fd())) {
    if (first) {
      // Left by an earlier run of the daemon: a ticket taken but not yet
      // started is taken again; one whose job was running has lost it.
      if (std::optional<std::string> name = stem(file, ".queued")) {
        folder.rename(file, *name + ".job");
      } else if (std::optional<std::string> name = stem(file, ".running")) {
        try {
          // Written anew, not appended to: the name may be another file's
          // link by now.
          std::string lines = folder.read(*name + ".log", kMaxLogKept).value_or("");
          // Gives the closing line a line of its own: a log cut off as "a\nb" becomes "a\nb\n"
          // before the ERR line follows.
          if (!lines.empty() && lines.back() != '\n') lines += "\n";
          UniqueFd log = folder.create(*name + ".log");
          writeLine(log.get(), lines + "ERR the server stopped while the job ran\n");
        } catch (const Exception& e) {
          Log::get().log(1, "hotFolder: " + e.message());
        }
        folder.rename(file, *name + ".err");
        continue;
      }
    }
  }
  // Listed a second time because the loop above may just have renamed NAME.queued to NAME.job, and
  // those tickets are to be taken in now.
  for (const std::string& file : namesIn(folder.fd())) {
    std::optional<std::string> name = stem(file, ".job");
    if (!name) continue;
    const std::string key = account + "/" + *name;
    // A candidate already known keeps its found time and last look, so further events do not
    // restart its settling.
    if (candidates_.count(key)) continue;
    // Due at once: the first look only records the state, and the wait begins there.
    candidates_[key] = Candidate{account, *name, now, now, ""};
  }
}

// A ticket passes only when two looks, at least a settle time apart, give the same text. With 5000
// ms: the look at 0 s records, a change at 3 s makes the one at 5 s differ and sets 10 s, and if
// nothing changes after that the look at 10 s goes on to the checks.
bool HotFolder::look(Candidate& c) {
  auto it = folders_.find(c.account);
  if (it == folders_.end()) return true;
  AccountFolder& folder = *it->second;
  const std::string job = c.name + ".job";
  std::string look = folder.stamp(job);
  if (look.empty()) return true;  // renamed or removed meanwhile
  // Kept and not acted on yet: a ticket still being written may fail to parse now and be complete
  // at the next look.
  std::optional<std::string> error;
  Ticket ticket;
  if (std::optional<std::string> text = folder.read(job, Ticket::kMaxBytes)) {
    try {
      ticket = Ticket::parse(*text);
      // Sources are part of the comparison, so a ticket dropped before its files have finished
      // copying waits for them.
      for (const AccountFolder::Entry& e : folder.entries(ticket)) look += "\n" + e.path + " " + e.stamp;
    } catch (const Exception& e) {
      error = e.message();
      look += "\n" + *error;
    }
  } else {
    error = "the ticket is no plain file";
  }
  const Clock::time_point now = Clock::now();
  // c.look starts empty and a look is not, so the first one always lands here.
  if (look != c.look) {
    if (now - c.found > kMaxSettling) {
      refuse(folder, c.name, "the ticket or its sources were still changing after an hour");
      return true;
    }
    c.look = look;
    c.due = now + settings_.settle;
    return false;
  }
  // A ticket of the same name still waiting or running keeps its state
  // files and log: this one waits until that one has ended, and then a
  // settle time more (its user may be looking at what the other left).
  if (!folder.stamp(c.name + ".queued").empty() || !folder.stamp(c.name + ".running").empty()) {
    c.look.clear();
    c.due = now + settings_.settle;
    return false;
  }
  if (!error) {
    try {
      FolderJob::check(services_, c.account, ticket, c.name);
    } catch (const Exception& e) {
      error = e.message();
    }
  }
  if (error) {
    refuse(folder, c.name, *error);
    return true;
  }
  // Renamed before it enters the queue: the worker's first step renames NAME.queued, which must
  // exist by then.
  if (!folder.rename(job, c.name + ".queued")) {
    Log::get().log(1, "hotFolder: cannot rename " + c.account + "/" + job + ": " + strerror(errno));
    return true;
  }
  // The drive queue has no priorities yet: the ticket's is kept with it
  // and shown here until it can be handed on.
  Log::get().log(2, "hotFolder: " + c.account + "/" + c.name + " queued" +
                        (ticket.priority ? " (priority " + std::to_string(*ticket.priority) + ")" : ""));
  MutexLock lock(mutex_);
  // Moves the ticket out, so nothing after this line may use it.
  queue_.push_back(Queued{c.account, c.name, std::move(ticket)});
  queueChanged_.notify_one();
  return true;
}

void HotFolder::refuse(AccountFolder& folder, const std::string& name, const std::string& reason) {
  Log::get().log(1, "hotFolder: " + folder.account() + "/" + name + ".job refused: " + reason);
  // The log first: once the ticket shows NAME.err, its reason is there.
  try {
    UniqueFd log = folder.create(name + ".log");
    // Only the first line of the reason is written, to keep the log at one line: "a\nb" becomes
    // "ERR a".
    writeLine(log.get(), "ERR " + reason.substr(0, reason.find('\n')) + "\n");
  } catch (const Exception& e) {
    Log::get().log(1, "hotFolder: " + e.message());
  }
  if (!folder.rename(name + ".job", name + ".err"))
    Log::get().log(1,
                   "hotFolder: cannot rename " + folder.account() + "/" + name + ".job: " + strerror(errno));
}

void HotFolder::work() {
  for (;;) {
    std::optional<Queued> queued;
    {
      MutexLock lock(mutex_);
      while (!stopping_ && queue_.empty()) queueChanged_.wait(mutex_);
      if (stopping_) return;
      // Taken out under the lock and run outside it, so the watcher and other workers are not held
      // up by a job.
      queued = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      runJob(*queued);
    } catch (const Exception& e) {
      // Reached when runJob() cannot open the subdirectory, for instance; the thread goes on to
      // the next ticket.
      Log::get().log(1, "hotFolder: " + queued->account + "/" + queued->name + ": " + e.message());
    }
  }
}

void HotFolder::runJob(const Queued& q) {
  // A descriptor of its own: the watcher's may go with its subdirectory.
  AccountFolder folder(root_.get(), q.account);
  // This rename claims the ticket. It fails when the user has removed NAME.queued meanwhile, which
  // is how a withdrawal is noticed, as the entry in queue_ stays.
  if (!folder.rename(q.name + ".queued", q.name + ".running")) {
    Log::get().log(1, "hotFolder: " + q.account + "/" + q.name + " withdrawn before it ran");
    return;
  }
  Log::get().log(2, "hotFolder: " + q.account + "/" + q.name + " running");
  bool ok = false;
  try {
    UniqueFd log = folder.create(q.name + ".log");
    // Declared after log and before listed: destruction runs backwards, so the job leaves running_
    // before it is destroyed, and the log's descriptor outlives both.
    FolderJob job(services_, q.account, log.get());
    // Listed while it runs, so that a stop or a removed ticket can cancel
    // its waits.
    struct Listed {
      HotFolder& folder;
      FolderJob& job;
      Listed(HotFolder& f, FolderJob& j, const std::string& key) : folder(f), job(j) {
        MutexLock lock(folder.mutex_);
        // The destructor may have gone through running_ before this job was in it; without this
        // test such a job would not be cancelled and the join would wait for it.
        if (folder.stopping_) job.cancel();
        folder.running_[&job] = key;
      }
      ~Listed() {
        MutexLock lock(folder.mutex_);
        folder.running_.erase(&job);
      }
    } listed(*this, job, q.account + "/" + q.name);
    ok = job.run(folder, q.ticket, q.name);
  } catch (const Exception& e) {
    Log::get().log(1, "hotFolder: " + q.account + "/" + q.name + ": " + e.message());
  }
  // The job has ended (its session gone, its connection recorded) and its
  // log is closed before the name says so.
  if (!folder.rename(q.name + ".running", q.name + (ok ? ".done" : ".err")))
    Log::get().log(1,
                   "hotFolder: cannot rename " + q.account + "/" + q.name + ".running: " + strerror(errno));
  Log::get().log(2, "hotFolder: " + q.account + "/" + q.name + (ok ? " done" : " failed"));
}

// Finds the job by its "account/name" and does nothing when none matches. That is the usual case
// when runJob() itself renames NAME.running at the end: the event looks like a removal, but the
// job has already left running_.
void HotFolder::cancelRunning(const std::string& account, const std::string& name) {
  MutexLock lock(mutex_);
  for (auto& [job, key] : running_)
    if (key == account + "/" + name) job->cancel();
}

}  // namespace kelvane
