// Store: the process-wide store of sessions in the spool directory: the table
// of open sessions, the waiting list for session slots, the space accounting
// against the budget and the file system, and every write of upload data.
// One per process, made by the engine's start, never destroyed. Any
// connection thread calls it. mutex_ guards the session table, the counters,
// the last free-space figure and what the uploads' reservations hold (an
// upload holds the room of its announced size from its start); a piece of
// upload data is admitted (counted, room made for it) under mutex_ and then
// written without it, so the uploads of different connections go to disk
// side by side. The waiting
// list has its own lock and is never waited on while mutex_ is held (order:
// mutex_ may be held when the waiting list's lock is taken, never the other
// way round). The status pages read the counters without a lock (atomics).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "engine/ServiceQueue.h"
#include "store/SessionInfo.h"

namespace kelvane {

class Config;
class Session;

class Store {
 public:
  /// Waits until the connection stands at most limit places behind the
  /// front of the waiting list (the protocol handler's waitForService,
  /// which tells the client its rank); returns true when the client
  /// cancelled the wait.
  using WaitForService = std::function<bool(int limit)>;
  /// True while a CD writer is writing and its buffer is not full; disk
  /// work of the store waits meanwhile. Empty: never (no writer to feed).
  using WriterShortOfData = std::function<bool()>;
  /// The spool file system's blocks available to unprivileged users, -1
  /// when it cannot be asked. Empty: statvfs of the spool directory.
  using FreeBlocks = std::function<int64_t()>;

  /// The file system is asked again once this many bytes were admitted
  /// since it last was (and before any piece that could cross the reserve).
  static constexpr int64_t kFreeSpaceQueryBytes = 1 << 20;

  /// Reads the configuration, prepares the image files (imageOnTheFly off)
  /// and counts the existing sessions. Throws Exception on any problem.
  explicit Store(Config& config, WriterShortOfData writerShortOfData = {}, FreeBlocks freeBlocks = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  /// Joins the waiting list, waits for a slot, then opens (isNew false) or
  /// creates (isNew true) the session owner "-" name. The connection keeps
  /// its place in the list until the session is destroyed. Throws with the
  /// list as it was before the call.
  std::unique_ptr<Session> createSession(int connection, const WaitForService& wait, const std::string& owner,
                                         const std::string& name, bool isNew);
  /// createSession for a temporary session (a connection's without a name
  /// or a login): its name is the connection number and a tag of this run,
  /// which no client's name can spell, so no later run (whose numbers start
  /// at 1 again) and no other client meets it.
  std::unique_ptr<Session> createTemporarySession(int connection, const WaitForService& wait,
                                                  const std::string& owner, bool isNew);
  /// True for the directory name of a temporary session: made by
  /// createTemporarySession (a "-" in the name part), or owned by a client
  /// without a login (owner ":..."), whose sessions are all temporary.
  static bool isTemporaryDirName(const std::string& dirName);
  /// The names (owner prefix cut) of the owner's session directories, at
  /// most max, in directory order. Throws "can't open spoolDir".
  std::vector<std::string> listSessions(const std::string& owner, int max) const;
  /// The counters of the owner's session name; zeros when it does not exist.
  SessionInfo getSessionInfo(const std::string& owner, const std::string& name) const;
  /// Deletes a session that is not open ("Cannot remove an active session.").
  /// True when owner has a stored session of that name.
  bool hasSession(const std::string& owner, const std::string& name) const;
  void removeSession(const std::string& dirName);
  /// The same for owner's session name (as createSession names it). Throws
  /// "session name too long" for a name no session can have.
  void removeSession(const std::string& owner, const std::string& name);
  /// Called by ~Session: frees its slot and its connection's place in line.
  void unregister(Session& session);

  /// Room held in the spool for an upload of a size announced before its
  /// bytes (reserve): its pieces are admitted from it, so an upload that
  /// was let in is not refused halfway because others came after it. What
  /// was not used is given back when it is destroyed. Owned by the
  /// uploading thread.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&&) = delete;
    Reservation(const Reservation&) = delete;
    ~Reservation();
    /// admit(length, kBytes) for a piece of the upload: taken from the room
    /// held while it lasts (no room is made then), beyond it as admit does.
    void admit(size_t length, int64_t kBytes);

   private:
    friend class Store;
    Reservation(Store* store, int64_t bytes, int64_t kBytes)
        : store_(store), bytes_(bytes), kBytes_(kBytes) {}
    Store* store_ = nullptr;
    int64_t bytes_ = 0;  // held and not yet admitted
    int64_t kBytes_ = 0;
  };
  /// Holds room for an upload of bytes bytes that is about to start:
  /// under the store lock, room is made as for a piece of that size
  /// (least recently used sessions removed) while counting what the
  /// uploads let in before still hold. Throws "out of disk space" at once
  /// when it cannot be had; nothing is then held.
  Reservation reserve(int64_t bytes);

  /// Writes upload data to fd with accounting and room-making (admit, then
  /// writeAdmitted); throws the texts of both.
  void write(const char* bytes, size_t length, int fd);
  /// Accounts for a piece of length bytes that is about to be written into
  /// the spool (its length rounded up to KiB) and makes room for it: waits
  /// while a writer is short of data, then, under the store lock, removes
  /// the least recently used sessions while the budget or the free space
  /// says so. Throws "out of disk space" when nothing can go; the piece is
  /// then not counted.
  void admit(size_t length);
  /// admit for a piece that counts kBytes KiB: a piece of an upload counted
  /// as a whole (its KiB so far rounded up, less what its pieces before
  /// counted), however the connection split it.
  void admit(size_t length, int64_t kBytes);
  /// Writes an admitted piece to fd without the store lock. A full file
  /// system makes room and the write goes on; throws "bad file descriptor",
  /// "file to big", "hardware error", "out of disk space" or "unknown
  /// error" (what was written stays, and so do the piece's KiB).
  void writeAdmitted(const char* bytes, size_t length, int fd);
  /// Moves an admitted piece of length bytes from the pipe pipeFd (which
  /// holds at least that many) into fd without copying it through user
  /// space; otherwise as writeAdmitted. On a throw the pipe may still hold
  /// bytes of the piece: the caller drops the pipe.
  void spliceAdmitted(int pipeFd, size_t length, int fd);
  /// Takes back kBytes that write() counted for data since removed (a
  /// refused audio track).
  void releaseKBytes(int64_t kBytes);

  /// What each entry of a session (its directory, the info file, every
  /// directory, file and link in it) counts against the budget besides its
  /// data: one block, so that empty sessions and empty directories use it
  /// up too and are removed for space like any other. Counted apart from
  /// sizeInKBytes (the sessions' data, as their info files hold it).
  static constexpr int64_t kKBytesPerEntry = 4;
  /// The entries at path: itself and everything below, links not followed.
  static int64_t countEntries(const std::string& path);
  /// Counts n new entries of an open session, making room as admit does;
  /// throws "out of disk space" (nothing counted then).
  void chargeEntries(int64_t n);
  /// Corrects the entries counted for an open session by n (negative when
  /// entries went), without making room.
  void adjustEntries(int64_t n);

  /// Removes path (a file, a link or a whole tree) without following links,
  /// after waiting for short writers unless waitForWriters is false.
  void removeTree(const std::string& path, bool waitForWriters = true);

  // Counters for the status pages.
  int sessionsTotal() const { return sessionsTotal_.load(); }
  int openSessions() const { return openSessions_.load(); }
  int64_t sizeInKBytes() const { return sizeInKBytes_.load(); }
  /// What the sessions' entries count against the budget (kKBytesPerEntry each).
  int64_t entryKBytes() const { return entryKBytes_.load(); }
  int64_t maxSizeInKBytes() const { return maxSizeInKBytes_.load(); }
  int slotCount() const { return slotCount_; }
  const std::string& spoolDir() const { return spoolDir_; }
  Config& config() const { return config_; }
  ServiceQueue& waitingList() { return waitingList_; }

  /// The slot count that an "auto" (0) maxOpenSessions gives for the
  /// budget, the per-session limit and imageOnTheFly; at least one per
  /// writer and one more, and at least 1.
  static int autoSlotCount(int maxMBytesInSpoolDir, int maxMBytesPerSession, bool imageOnTheFly,
                           int writers = 0);

 private:
  std::unique_ptr<Session> openSessionDir(int connection, const WaitForService& wait,
                                          const std::string& dirName, bool isNew,
                                          const std::string& ownerPrefix);
  /// ownerPrefix: for a named session, what its owner's entries begin
  /// with (maxSessionsPerUser is kept); empty for a temporary one.
  Session* createSession3(int connection, const std::string& dirName, bool isNew,
                          const std::string& ownerPrefix) REQUIRES(mutex_);
  /// Before a new session of the owner: while the owner keeps
  /// maxSessionsPerUser sessions, removes their least recently used one
  /// that is not open; throws "too many sessions" when every one is open.
  void keepOwnerCap(const std::string& ownerPrefix) REQUIRES(mutex_);
  /// At start: removes the temporary sessions an earlier run left behind
  /// (it ended before its connections did).
  void removeLeftoverTemporarySessions();
  bool isOpen(const std::string& dirName) const REQUIRES(mutex_);
  void removeSessionDir(const std::string& dirName) REQUIRES(mutex_);
  void waitForWriters() const;
  /// Makes room until the budget and the free-space rules hold for a piece
  /// of pieceBytes about to be written; true when a session was removed for
  /// it. The file system is asked on the cadence of kFreeSpaceQueryBytes,
  /// before a piece that could cross the reserve, and always before a
  /// session is removed.
  bool freeSpace(int64_t pieceBytes) REQUIRES(mutex_);
  /// Asks the file system for its free blocks and the image files for the
  /// room they still need.
  void queryFreeSpace() REQUIRES(mutex_);
  bool freeSpaceQueryDue(int64_t pieceBytes) const REQUIRES(mutex_);
  /// After a write found the file system full: makes room (a session goes
  /// even when the figures still show room) or throws "out of disk space".
  void roomAfterFullDevice();
  int64_t imageReserve() const;
  int64_t blocksFor(int64_t bytes) const;
  /// Removes the least recently used session that is not open (only among
  /// the entries beginning with prefix, when one is given); throws "out of
  /// disk space" when there is none.
  void removeOldestSession(const std::string& prefix = "") REQUIRES(mutex_);
  void addSize(int64_t kBytes) REQUIRES(mutex_);
  void addEntryKBytes(int64_t kBytes) REQUIRES(mutex_);
  /// Free blocks as last asked, less what was admitted since and what the
  /// reservations still hold.
  int64_t freeAfterPending() const REQUIRES(mutex_);
  void admitReserved(Reservation& room, size_t length, int64_t kBytes);
  void release(Reservation& room);

  Config& config_;
  WriterShortOfData writerShortOfData_;
  FreeBlocks freeBlocks_;
  std::string spoolDir_;
  std::string runTag_;  // random, names this run's temporary sessions
  int slotCount_ = 1;
  int64_t blockSize_ = 4096;
  int64_t reservedBlocks_ = 0;
  std::array<bool, 10> imageOnSpoolFs_{};

  mutable Mutex mutex_;
  std::vector<Session*> table_ GUARDED_BY(mutex_);  // slotCount_ entries
  std::atomic<int> openSessions_{0};
  std::atomic<int> sessionsTotal_{0};
  std::atomic<int64_t> sizeInKBytes_{0};
  std::atomic<int64_t> entryKBytes_{0};
  std::atomic<int64_t> maxSizeInKBytes_{0};
  // The file system's figures as last asked, and the bytes admitted since.
  bool freeKnown_ GUARDED_BY(mutex_) = false;
  int64_t lastFreeBlocks_ GUARDED_BY(mutex_) = 0;
  int64_t lastReservedBlocks_ GUARDED_BY(mutex_) = 0;
  int64_t admittedSinceQuery_ GUARDED_BY(mutex_) = 0;
  // What the reservations of running uploads hold and have not used yet.
  int64_t reservedBytes_ GUARDED_BY(mutex_) = 0;
  int64_t reservedKBytes_ GUARDED_BY(mutex_) = 0;

  ServiceQueue waitingList_;  // capacity maxOpenConnections
};

}  // namespace kelvane
