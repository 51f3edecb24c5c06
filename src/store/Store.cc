#include "store/Store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Refusal.h"
#include "base/UniqueFd.h"
#include "config/Config.h"
#include "engine/DriveStatus.h"
#include "store/Session.h"
#include "store/StoreHelpers.h"

namespace kelvane {
namespace {

constexpr int64_t kMiB = 1048576;

// Closes a directory stream when the scope ends.
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool isDotOrDotDot(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// 48 random bits in hexadecimal: two runs of the daemon never share it.
std::string newRunTag() {
  unsigned char bytes[6] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No kernel randomness: the clock and the pid still differ per run.
      uint64_t mix = static_cast<uint64_t>(::time(nullptr)) * 1000003u ^ static_cast<uint64_t>(::getpid());
      for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
      break;
    }
  }
  std::string tag;
  for (unsigned char b : bytes) tag += strprintf("%02x", b);
  return tag;
}

}  // namespace

int Store::autoSlotCount(int total, int perSession, bool imageOnTheFly, int writers) {
  int slots = 0;
  if (imageOnTheFly) {
    if (total < perSession) perSession = total;
    slots = perSession > 0 ? total / perSession : 0;
  } else {
    if (total < 2 * perSession) perSession = total / 2;
    slots = perSession > 0 ? (total - perSession) / perSession : 0;
  }
  // Every writer has a session to burn and one more takes uploads.
  return std::max({slots, writers + 1, 1});
}

Store::Store(Config& config, WriterShortOfData writerShortOfData, FreeBlocks freeBlocks)
    : config_(config),
      writerShortOfData_(std::move(writerShortOfData)),
      freeBlocks_(std::move(freeBlocks)),
      spoolDir_(joinPath(config.spoolDir, "")),
      runTag_(newRunTag()),
      waitingList_(config.maxOpenConnections) {
  // joinPath(dir, "") removes the trailing slashes; "" alone would give "/".
  if (config.spoolDir.empty()) spoolDir_.clear();
  if (!writerShortOfData_) writerShortOfData_ = [] { return false; };
  if (!freeBlocks_) {
    freeBlocks_ = [this]() -> int64_t {
      struct statvfs fs;
      if (::statvfs(spoolDir_.c_str(), &fs) != 0) return -1;
      return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) / blockSize_;
    };
  }
  slotCount_ = config.maxOpenSessions > 0
                   ? config.maxOpenSessions
                   : autoSlotCount(config.maxMBytesInSpoolDir, config.maxMBytesPerSession,
                                   config.imageOnTheFly, static_cast<int>(config.writers.size()));
  {
    MutexLock guard(mutex_);
    table_.assign(static_cast<size_t>(slotCount_), nullptr);
  }

  // Without a readable file system the block size stays at a safe default;
  // the open of the directory below reports a missing spool directory.
  struct statvfs fs;
  if (::statvfs(spoolDir_.c_str(), &fs) == 0 && fs.f_frsize > 0) {
    blockSize_ = static_cast<int64_t>(fs.f_frsize);
  }
  reservedBlocks_ = static_cast<int64_t>(config.reservedMBytes) * kMiB / blockSize_;
  int64_t maxSize = static_cast<int64_t>(config.maxMBytesInSpoolDir) * 1024;

  if (!config.imageOnTheFly) {
    for (size_t i = 0; i < config.writers.size() && i < imageOnSpoolFs_.size(); ++i) {
      const std::string& imageFile = config.writers[i].imageFile;
      {
        UniqueFd fd(::open(imageFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd) throw Exception("can't create imageFile");
      }
      struct stat imageSt, spoolSt;
      if (::stat(imageFile.c_str(), &imageSt) != 0) throw Exception("can't stat imageFile");
      if (::stat(spoolDir_.c_str(), &spoolSt) != 0) throw Exception("can't stat spoolDir");
      Log::get().info(strprintf("imageFileDevice = %d, spoolDirDevice = %d", static_cast<int>(imageSt.st_dev),
                                static_cast<int>(spoolSt.st_dev)));
      if (imageSt.st_dev == spoolSt.st_dev) {
        imageOnSpoolFs_[i] = true;
        maxSize -= static_cast<int64_t>(config.maxMBytesPerSession) * 1024;
      }
    }
  }
  maxSizeInKBytes_.store(maxSize);

  removeLeftoverTemporarySessions();
  DirPtr dir(::opendir(spoolDir_.c_str()));
  if (!dir) throw Exception("spoolDir does not exist");
  int total = 0;
  int64_t size = 0;
  int64_t entries = 0;
  while (struct dirent* entry = ::readdir(dir.get())) {
    if (isDotOrDotDot(entry->d_name)) continue;
    std::string path = joinPath(spoolDir_, entry->d_name);
    if (!isSessionDir(path)) continue;
    ++total;
    entries += countEntries(path);
    try {
      size += SessionInfo::read(path, "internal error: can't read sessionInfo").sizeInKBytes;
    } catch (const Exception& e) {
      Log::get().info(e.message() + ": " + path);
    }
  }
  sessionsTotal_.store(total);
  sizeInKBytes_.store(size);
  entryKBytes_.store(entries * kKBytesPerEntry);
  Log::get().info(strprintf("sessionsTotal=%d, sizeInKBytes = %lld, reservedBlocks = %lld", total,
                            static_cast<long long>(size), static_cast<long long>(reservedBlocks_)));
}

Store::~Store() = default;

bool Store::isTemporaryDirName(const std::string& dirName) {
  // The owner part and the session name part hold no "-" of their own (the
  // directory name maps it): a second one was put there by
  // createTemporarySession.
  size_t first = dirName.find('-');
  if (first == std::string::npos) return false;
  return dirName[0] == ':' || dirName.find('-', first + 1) != std::string::npos;
}

void Store::removeLeftoverTemporarySessions() {
  std::vector<std::string> leftovers;
  {
    DirPtr dir(::opendir(spoolDir_.c_str()));
    if (!dir) return;  // the count below reports it
    while (struct dirent* entry = ::readdir(dir.get())) {
      if (isDotOrDotDot(entry->d_name)) continue;
      const std::string name = entry->d_name;
      if (isTemporaryDirName(name) && isSessionDir(joinPath(spoolDir_, name))) leftovers.push_back(name);
    }
  }
  for (const std::string& name : leftovers) {
    Log::get().info("removing the temporary session " + name + " of an earlier run");
    removeTree(joinPath(spoolDir_, name), false);
  }
}

std::unique_ptr<Session> Store::createTemporarySession(int connection, const WaitForService& wait,
                                                       const std::string& owner, bool isNew) {
  const std::string dirName = sessionDirPrefix(owner) + strprintf("%04d-", connection) + runTag_;
  if (dirName.size() > 255) throw Refusal(Refusal::Code::kSessionNameTooLong);
  return openSessionDir(connection, wait, dirName, isNew, "");
}

std::unique_ptr<Session> Store::createSession(int connection, const WaitForService& wait,
                                              const std::string& owner, const std::string& name, bool isNew) {
  std::optional<std::string> entry = sessionDirName(owner, name);
  if (!entry) throw Refusal(Refusal::Code::kSessionNameTooLong);
  return openSessionDir(connection, wait, *entry, isNew, sessionDirPrefix(owner));
}

std::unique_ptr<Session> Store::openSessionDir(int connection, const WaitForService& wait,
                                               const std::string& dirName, bool isNew,
                                               const std::string& ownerPrefix) {
  waitingList_.join(connection);
  try {
    if (wait && wait(slotCount_ - 1)) throw Refusal(Refusal::Code::kSessionWaitCancelled);
    MutexLock guard(mutex_);
    return std::unique_ptr<Session>(createSession3(connection, dirName, isNew, ownerPrefix));
  } catch (...) {
    waitingList_.leave(connection);
    throw;
  }
}

// Reads table_, so the caller must hold mutex_.
bool Store::isOpen(const std::string& dirName) const {
  for (const Session* s : table_) {
    if (s != nullptr && s->name() == dirName) return true;
  }
  return false;
}

Session* Store::createSession3(int connection, const std::string& dirName, bool isNew,
                               const std::string& ownerPrefix) {
  if (isOpen(dirName)) throw Refusal(Refusal::Code::kSessionAlreadyActive);
  std::string path = joinPath(spoolDir_, dirName);
  bool created = true;
  const bool existed = isSessionDir(path);
  if (existed) {
    if (isNew) {
      removeSessionDir(dirName);
    } else {
      // Reopening counts as use: the least recently used session goes first.
      time_t now = ::time(nullptr);
      if (now > 0) {
        struct utimbuf times = {now, now};
        ::utime(path.c_str(), &times);
      }
      created = false;
    }
  } else if (pathExists(path)) {
    throw Exception("Cannot get session directory.");
  }
  // Only a session that adds to the owner's count (one made afresh in place
  // of an old one of its name does not).
  if (!existed && !ownerPrefix.empty()) keepOwnerCap(ownerPrefix);
  // The slot is looked for before the session exists: a session that found
  // none would unregister itself under this very lock when destroyed.
  size_t slot = 0;
  while (slot < table_.size() && table_[slot] != nullptr) ++slot;
  if (slot == table_.size()) throw Exception("internal error in Store::createSession3");
  Session* session = new Session(*this, connection, dirName, path);
  if (created) {
    sessionsTotal_.fetch_add(1);
    addEntryKBytes(countEntries(path) * kKBytesPerEntry);  // the directory and its info file
  }
  table_[slot] = session;
  openSessions_.fetch_add(1);
  if (created) {
    // Its entries count: sessions that hold nothing still take their room,
    // made by removing the least recently used ones. Where nothing can go,
    // the session stays all the same (it is a few blocks; its first upload
    // is refused).
    try {
      freeSpace(0);
    } catch (const Exception& e) {
      Log::get().info("new session " + dirName + ": " + e.message());
    }
  }
  return session;
}

std::vector<std::string> Store::listSessions(const std::string& owner, int max) const {
  const std::string prefix = sessionDirPrefix(owner);
  DirPtr dir(::opendir(spoolDir_.c_str()));
  if (!dir) throw Exception("can't open spoolDir");
  std::vector<std::string> names;
  // The limit is tested before an entry is read, so a max of 0 gives an empty list. Names come in
  // directory order, unsorted.
  while (static_cast<int>(names.size()) < max) {
    struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    if (isDotOrDotDot(entry->d_name)) continue;
    std::string n = entry->d_name;
    if (n.compare(0, prefix.size(), prefix) == 0) names.push_back(n.substr(prefix.size()));
  }
  return names;
}

// A missing directory gives zero counters, whereas a directory without a readable info file
// throws.
SessionInfo Store::getSessionInfo(const std::string& owner, const std::string& name) const {
  std::optional<std::string> entry = sessionDirName(owner, name);
  if (!entry) return SessionInfo();  // no session can have that name
  std::string path = joinPath(spoolDir_, *entry);
  Log::get().log(3, "dir = " + path);
  if (!pathExists(path)) return SessionInfo();
  return SessionInfo::read(path, "internal error: Cannot read sessionInfo.");
}

bool Store::hasSession(const std::string& owner, const std::string& name) const {
  std::optional<std::string> entry = sessionDirName(owner, name);
  return entry && pathExists(joinPath(spoolDir_, *entry));
}

void Store::removeSession(const std::string& owner, const std::string& name) {
  std::optional<std::string> entry = sessionDirName(owner, name);
  if (!entry) throw Refusal(Refusal::Code::kSessionNameTooLong);
  removeSession(*entry);
}

void Store::removeSession(const std::string& dirName) {
  MutexLock guard(mutex_);
  if (isOpen(dirName)) throw Refusal(Refusal::Code::kSessionInUse);
  removeSessionDir(dirName);
}

void Store::removeSessionDir(const std::string& dirName) {
  std::string path = joinPath(spoolDir_, dirName);
  if (isSessionDir(path)) {
    sessionsTotal_.fetch_sub(1);
    addEntryKBytes(-countEntries(path) * kKBytesPerEntry);
    int64_t size = 0;
    try {
      size = SessionInfo::read(path, "internal error: can't read sessionInfo").sizeInKBytes;
    } catch (const Exception&) {
    }
    addSize(-size);
  }
  Log::get().log(3, "remove(" + path + ")");
  removeTree(path);
  Log::get().log(3, "remove(" + path + ")");
}

// The load and the store are two steps, so callers hold mutex_; otherwise two changes at once
// could lose one. A result below zero is stored as 0.
void Store::addSize(int64_t kBytes) {
  int64_t size = sizeInKBytes_.load() + kBytes;
  sizeInKBytes_.store(size < 0 ? 0 : size);
}

void Store::releaseKBytes(int64_t kBytes) {
  MutexLock guard(mutex_);
  addSize(-kBytes);
}

int64_t Store::countEntries(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  int64_t n = 1;
  if (!S_ISDIR(st.st_mode)) return n;
  DirPtr dir(::opendir(path.c_str()));
  if (!dir) return n;
  while (struct dirent* entry = ::readdir(dir.get())) {
    if (isDotOrDotDot(entry->d_name)) continue;
    n += countEntries(path + "/" + entry->d_name);
  }
  return n;
}

void Store::chargeEntries(int64_t n) {
  if (n <= 0) return;
  waitForWriters();
  MutexLock guard(mutex_);
  addEntryKBytes(n * kKBytesPerEntry);
  try {
    freeSpace(0);
  } catch (...) {
    addEntryKBytes(-n * kKBytesPerEntry);
    throw;
  }
}

void Store::adjustEntries(int64_t n) {
  MutexLock guard(mutex_);
  addEntryKBytes(n * kKBytesPerEntry);
}

void Store::addEntryKBytes(int64_t kBytes) {
  int64_t size = entryKBytes_.load() + kBytes;
  entryKBytes_.store(size < 0 ? 0 : size);
}

void Store::keepOwnerCap(const std::string& ownerPrefix) {
  const int cap = config_.maxSessionsPerUser;
  if (cap <= 0) return;
  for (;;) {
    int kept = 0;
    {
      DirPtr dir(::opendir(spoolDir_.c_str()));
      if (!dir) throw Exception("can't open spoolDir");
      while (struct dirent* entry = ::readdir(dir.get())) {
        if (strncmp(entry->d_name, ownerPrefix.c_str(), ownerPrefix.size()) == 0 &&
            isSessionDir(joinPath(spoolDir_, entry->d_name)))
          ++kept;
      }
    }
    if (kept < cap) return;
    try {
      removeOldestSession(ownerPrefix);
    } catch (const Exception&) {
      throw Refusal::tooManySessions(cap);
    }
  }
}

void Store::removeTree(const std::string& path, bool wait) {
  if (wait) waitForWriters();
  struct stat st;
  // lstat looks at a link itself, so a linked file or directory is unlinked here and its target
  // outside the spool stays. Failures further down are not reported; removeOldestSession checks
  // afterwards whether the session is gone.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  {
    // The inner scope closes the directory before rmdir, so deep trees hold one stream per level
    // and no more.
    DirPtr dir(::opendir(path.c_str()));
    if (!dir) return;
    while (struct dirent* entry = ::readdir(dir.get())) {
      if (isDotOrDotDot(entry->d_name)) continue;
      removeTree(path + "/" + entry->d_name, wait);
    }
  }
  ::rmdir(path.c_str());
}

// Asks again once a second for as long as a writer is short of data, so disk work for uploads and
// deletions gives way to it.
void Store::waitForWriters() const {
  while (writerShortOfData_()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void Store::write(const char* bytes, size_t length, int fd) {
  admit(length);
  writeAdmitted(bytes, length, fd);
}

void Store::admit(size_t length) {
  // Rounds up to whole KB: 1 and 1024 bytes count as 1, 1025 as 2. Zero is handled apart because
  // length - 1 would wrap around in size_t.
  admit(length, length > 0 ? static_cast<int64_t>((length - 1) / 1024 + 1) : 0);
}

Store::Reservation::Reservation(Reservation&& other) noexcept
    : store_(other.store_), bytes_(other.bytes_), kBytes_(other.kBytes_) {
  other.store_ = nullptr;
}

Store::Reservation::~Reservation() {
  if (store_ != nullptr) store_->release(*this);
}

void Store::Reservation::admit(size_t length, int64_t kBytes) {
  if (store_ == nullptr) throw Exception("internal error: no reservation");
  store_->admitReserved(*this, length, kBytes);
}

Store::Reservation Store::reserve(int64_t bytes) {
  const int64_t kBytes = bytes > 0 ? (bytes - 1) / 1024 + 1 : 0;
  waitForWriters();
  MutexLock guard(mutex_);
  // Counted as held first, so that the room made is room for all of it.
  reservedBytes_ += bytes;
  reservedKBytes_ += kBytes;
  try {
    freeSpace(0);
  } catch (...) {
    reservedBytes_ -= bytes;
    reservedKBytes_ -= kBytes;
    throw;
  }
  return Reservation(this, bytes, kBytes);
}

void Store::release(Reservation& room) {
  MutexLock guard(mutex_);
  reservedBytes_ -= room.bytes_;
  reservedKBytes_ -= room.kBytes_;
  room.bytes_ = 0;
  room.kBytes_ = 0;
}

void Store::admitReserved(Reservation& room, size_t length, int64_t kBytes) {
  const int64_t bytes = static_cast<int64_t>(length);
  if (bytes <= room.bytes_ && kBytes <= room.kBytes_) {
    waitForWriters();
    MutexLock guard(mutex_);
    room.bytes_ -= bytes;
    room.kBytes_ -= kBytes;
    reservedBytes_ -= bytes;
    reservedKBytes_ -= kBytes;
    addSize(kBytes);
    admittedSinceQuery_ += bytes;
    return;
  }
  // More than was announced (a converter's output, say): what is left of
  // the room goes back, and the piece is admitted as any other.
  release(room);
  admit(length, kBytes);
}

void Store::admit(size_t length, int64_t kBytes) {
  // Each connection waits for the writers on its own: holding the lock
  // meanwhile would only make every other upload wait behind this one.
  waitForWriters();
  MutexLock guard(mutex_);
  // The piece is counted first because freeSpace compares the total, this piece included, with the
  // maximum.
  addSize(kBytes);
  try {
    freeSpace(static_cast<int64_t>(length));
  } catch (...) {
    // Nothing of the refused piece reaches the disk, so nothing of it may
    // stay counted (the removals made for it stay made).
    addSize(-kBytes);
    throw;
  }
}

namespace {

// The error texts of a failed upload write; ENOSPC and EINTR are the
// caller's to handle.
[[noreturn]] void throwWriteError(int error) {
  switch (error) {
    case EBADF:
      throw Exception("bad file descriptor");
    case EFBIG:
      throw Refusal(Refusal::Code::kFileTooBig);
    case EIO:
      throw Exception("hardware error");
    default:
      throw Exception("unknown error");
  }
}

}  // namespace

// Continues after partial writes from where the last one stopped. On a full device it makes room
// and tries the same remainder again; this ends because roomAfterFullDevice throws when there is
// no session left to remove. That call locks mutex_, so the caller must not hold it.
void Store::writeAdmitted(const char* bytes, size_t length, int fd) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, bytes + done, length - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno == ENOSPC) {
      roomAfterFullDevice();
    } else if (errno != EINTR) {
      throwWriteError(errno);
    }
  }
}

// Moves length bytes from the pipe to the file without copying them through a buffer here. The
// pipe must already hold or still receive that many bytes, since an early end is an error.
void Store::spliceAdmitted(int pipeFd, size_t length, int fd) {
  size_t left = length;
  while (left > 0) {
    ssize_t n = ::splice(pipeFd, nullptr, fd, nullptr, left, SPLICE_F_MOVE);
    if (n > 0) {
      left -= static_cast<size_t>(n);
    } else if (n == 0) {
      throw Exception("unknown error");  // the pipe held less than promised
    } else if (errno == ENOSPC) {
      roomAfterFullDevice();
    } else if (errno == EINVAL) {
      // A file system (or an append-only descriptor) that takes no splice:
      // the rest goes through memory.
      std::vector<char> buf(std::min<size_t>(left, 65536));
      while (left > 0) {
        // Reading at most left bytes keeps data that belongs to a later piece in the pipe. When
        // this loop is done left is 0, which ends the outer loop too.
        ssize_t got = ::read(pipeFd, buf.data(), std::min(left, buf.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw Exception("unknown error");
        writeAdmitted(buf.data(), static_cast<size_t>(got), fd);
        left -= static_cast<size_t>(got);
      }
    } else if (errno != EINTR) {
      throwWriteError(errno);
    }
  }
}

void Store::roomAfterFullDevice() {
  MutexLock guard(mutex_);
  // A file system can be full while its figures still show room (space it
  // keeps for its own records): then the oldest session goes all the same,
  // so that every retry has made room or "out of disk space" ends the
  // retries.
  freeKnown_ = false;
  // The piece was admitted earlier, so 0 is passed to avoid counting it twice. A true result means
  // a session has already gone and no further one is needed.
  if (!freeSpace(0)) removeOldestSession();
  freeKnown_ = false;
}

void Store::queryFreeSpace() {
  int64_t free = freeBlocks_();
  lastFreeBlocks_ = free < 0 ? 0 : free;
  // The reserve is worked out anew with each query because the image files grow and shrink while
  // writers run.
  lastReservedBlocks_ = imageReserve() + reservedBlocks_;
  admittedSinceQuery_ = 0;
  freeKnown_ = true;
}

bool Store::freeSpaceQueryDue(int64_t pieceBytes) const {
  if (!freeKnown_) return true;
  int64_t admitted = admittedSinceQuery_ + pieceBytes;
  if (admitted >= kFreeSpaceQueryBytes) return true;
  // A piece that could take the free blocks down to the reserve is not let
  // through on an old figure.
  return lastFreeBlocks_ - blocksFor(admitted) - blocksFor(reservedBytes_) <= lastReservedBlocks_;
}

bool Store::freeSpace(int64_t pieceBytes) {
  bool removed = false;
  for (;;) {
    bool fresh = false;
    if (freeSpaceQueryDue(pieceBytes)) {
      queryFreeSpace();
      fresh = true;
    }
    // What was admitted since the figure was taken is on its way to the
    // disk, or already there; what the reservations hold will follow.
    int64_t free = freeAfterPending();
    int64_t reserved = lastReservedBlocks_;
    int64_t size = sizeInKBytes_.load() + entryKBytes_.load() + reservedKBytes_;
    int64_t maxSize = maxSizeInKBytes_.load();
    if (free > reserved && size <= maxSize) {
      admittedSinceQuery_ += pieceBytes;
      return removed;
    }
    if (!fresh) {
      // Nothing is removed on an old figure.
      queryFreeSpace();
      free = freeAfterPending();
      reserved = lastReservedBlocks_;
      if (free > reserved && size <= maxSize) {
        admittedSinceQuery_ += pieceBytes;
        return removed;
      }
    }
    Log::get().verbose(strprintf("freeSpace: free = %lld, reserved = %lld", static_cast<long long>(free),
                                 static_cast<long long>(reserved)));
    if (size > maxSize) {
      Log::get().verbose(strprintf("sizeInKBytes = %lld, maxSizeInKBytes = %lld",
                                   static_cast<long long>(size), static_cast<long long>(maxSize)));
    }
    removeOldestSession();
    removed = true;
    freeKnown_ = false;  // the removal freed blocks: ask again
  }
}

int64_t Store::freeAfterPending() const {
  return lastFreeBlocks_ - blocksFor(admittedSinceQuery_) - blocksFor(reservedBytes_);
}

int64_t Store::blocksFor(int64_t bytes) const { return bytes <= 0 ? 0 : (bytes - 1) / blockSize_ + 1; }

// Space the image files may still claim on the spool file system: a full session each, less what
// the file already occupies. For 700 MB per session, a 200 MB image and blocks of 4096 bytes that
// is 179200 - 51200 = 128000 blocks.
int64_t Store::imageReserve() const {
  if (config_.imageOnTheFly) return 0;
  int64_t reserve = 0;
  for (size_t i = 0; i < config_.writers.size() && i < imageOnSpoolFs_.size(); ++i) {
    if (!imageOnSpoolFs_[i]) continue;
    reserve += blocksFor(static_cast<int64_t>(config_.maxMBytesPerSession) * kMiB);
    struct stat st;
    if (::stat(config_.writers[i].imageFile.c_str(), &st) == 0) reserve -= blocksFor(st.st_size);
  }
  return reserve;
}

void Store::removeOldestSession(const std::string& prefix) {
  std::string oldest;
  {
    DirPtr dir(::opendir(spoolDir_.c_str()));
    if (!dir) throw Exception("can't open spoolDir");
    struct timespec oldestTime = {0, 0};
    while (struct dirent* entry = ::readdir(dir.get())) {
      if (isDotOrDotDot(entry->d_name)) continue;
      std::string name = entry->d_name;
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      if (isOpen(name)) continue;
      std::string path = joinPath(spoolDir_, name);
      struct stat st;
      if (!isSessionDir(path) || ::stat(path.c_str(), &st) != 0) continue;
      bool older = st.st_mtim.tv_sec < oldestTime.tv_sec ||
                   (st.st_mtim.tv_sec == oldestTime.tv_sec && st.st_mtim.tv_nsec < oldestTime.tv_nsec);
      if (oldest.empty() || older) {
        oldest = name;
        oldestTime = st.st_mtim;
      }
    }
  }
  if (oldest.empty()) throw Refusal(Refusal::Code::kOutOfDiskSpace);
  removeSessionDir(oldest);
  // A directory that could not be deleted would be chosen again and again.
  if (isSessionDir(joinPath(spoolDir_, oldest))) throw Refusal(Refusal::Code::kOutOfDiskSpace);
}

// Undoes what createSession set up. The slot is cleared before the connection leaves the waiting
// list, so that a waiter let in by the departure finds a free slot and not the internal error in
// createSession3.
void Store::unregister(Session& session) {
  {
    MutexLock guard(mutex_);
    auto it = std::find(table_.begin(), table_.end(), &session);
    if (it == table_.end()) {
      Log::get().info("internal error in Store::unregister");
    } else {
      *it = nullptr;
      openSessions_.fetch_sub(1);
    }
  }
  waitingList_.leave(session.connection());
}

}  // namespace kelvane
