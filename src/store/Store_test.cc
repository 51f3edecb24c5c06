#include "store/Store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/UniqueFd.h"
#include "engine/ServiceQueue.h"
#include "store/Session.h"
#include "testing/StoreFixture.h"
#include "testing/Throws.h"

namespace kelvane {
namespace {

using StoreTest = testing::StoreFixture;

TEST(StoreSlotsTest, AutoSlotCountFollowsBudgetAndImageFiles) {
  struct Case {
    int total, perSession;
    bool onTheFly;
    int writers;
    int want;
  } cases[] = {
      {1600, 800, false, 0, 1}, {1600, 800, true, 0, 2},  {1000, 800, false, 0, 1},
      {1000, 800, true, 0, 1},  {4000, 500, false, 0, 7}, {1, 800, false, 0, 1},
      {1600, 800, true, 4, 5},  {4000, 500, false, 2, 7}, {1600, 800, false, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.total << "/" << c.perSession << " " << c.onTheFly << " " << c.writers);
    EXPECT_EQ(Store::autoSlotCount(c.total, c.perSession, c.onTheFly, c.writers), c.want);
  }
}

// Only the two directories made by makeOldSession count, 100 + 250 = 350 KiB. A directory without
// an info file and a plain file in the spool add neither a session nor any size.
TEST_F(StoreTest, ConstructionCountsExistingSessionsOnly) {
  makeOldSession("u-a", 100, 1000);
  makeOldSession("u-b", 250, 2000);
  ::mkdir((spool_ + "/no-info").c_str(), 0700);
  testing::writeFile(spool_ + "/plain", "x");
  Store& store = makeStore();
  EXPECT_EQ(store.spoolDir(), spool_);
  EXPECT_EQ(store.sessionsTotal(), 2);
  EXPECT_EQ(store.sizeInKBytes(), 350);
  EXPECT_EQ(store.maxSizeInKBytes(), 1600 * 1024);
}

TEST_F(StoreTest, MissingSpoolDirIsRefused) {
  config_.spoolDir = dir_.file("nowhere");
  EXPECT_EQ(testing::thrownText([&] { makeStore(); }), "spoolDir does not exist");
}

TEST_F(StoreTest, ImageFileOnTheSpoolFileSystemLowersTheBudget) {
  config_.imageOnTheFly = false;
  WriterDevice writer;
  writer.imageFile = spool_ + "/cdimage0.iso";
  config_.writers = {writer};
  testing::writeFile(writer.imageFile, "old image");
  Store& store = makeStore();
  // One image file on the same file system takes 800 MiB from the budget of 1600, which leaves
  // 819200 KiB for sessions.
  EXPECT_EQ(store.maxSizeInKBytes(), (1600 - 800) * 1024);
  EXPECT_EQ(testing::readFile(writer.imageFile), "");  // truncated

  // The directory "missing" does not exist, so the image file cannot be created and the
  // constructor throws.
  config_.writers[0].imageFile = dir_.file("missing/cdimage0.iso");
  EXPECT_EQ(testing::thrownText([&] { makeStore(); }), "can't create imageFile");
}

TEST_F(StoreTest, WriteAccountsEachBlockRoundedUpToKiB) {
  Store& store = makeStore();
  UniqueFd fd(::open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(fd);
  struct Case {
    size_t length;
    int64_t addsKB;
  } cases[] = {{0, 0}, {1, 1}, {1024, 1}, {1025, 2}, {2049, 3}};
  // The rows write 4099 bytes in all but count 0 + 1 + 1 + 2 + 3 = 7 KiB, because write rounds
  // each piece up by itself. One piece of 4099 bytes would count 5.
  size_t written = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    int64_t before = store.sizeInKBytes();
    std::string bytes(c.length, 'z');
    store.write(bytes.data(), bytes.size(), fd.get());
    written += c.length;
    EXPECT_EQ(store.sizeInKBytes() - before, c.addsKB);
  }
  EXPECT_EQ(testing::readFile(dir_.file("out")).size(), written);
  // 999 stands for a descriptor that is not open, so the write itself fails after the piece was
  // admitted.
  EXPECT_EQ(testing::thrownText([&] { store.write("x", 1, 999); }), "bad file descriptor");
}

TEST_F(StoreTest, LeastRecentlyUsedSessionsGoUntilTheBudgetHoldsThenOutOfDiskSpace) {
  config_.maxMBytesInSpoolDir = 1;  // 1024 KiB
  makeOldSession("u-newer", 400, 2000);
  makeOldSession("u-oldest", 400, 1000);
  Store& store = makeStore();
  ASSERT_EQ(store.sizeInKBytes(), 800);
  auto session = open(1, "u", "current");
  EXPECT_EQ(store.sessionsTotal(), 3);
  UniqueFd fd(::open((session->directory() + "/data").c_str(), O_WRONLY | O_CREAT, 0600));
  std::string block(300 * 1024, 'd');

  store.write(block.data(), block.size(), fd.get());  // 1100 KiB: one must go
  EXPECT_FALSE(exists(spool_ + "/u-oldest"));
  EXPECT_TRUE(exists(spool_ + "/u-newer"));
  EXPECT_EQ(store.sizeInKBytes(), 700);
  EXPECT_EQ(store.sessionsTotal(), 2);

  std::string big(400 * 1024, 'd');
  store.write(big.data(), big.size(), fd.get());  // 1100 again
  EXPECT_FALSE(exists(spool_ + "/u-newer"));
  EXPECT_EQ(store.sizeInKBytes(), 700);

  // Only the open session is left: nothing may be removed, and the refused
  // block, which never reached the disk, is not counted.
  EXPECT_EQ(testing::thrownText([&] { store.write(big.data(), big.size(), fd.get()); }), "out of disk space");
  EXPECT_TRUE(exists(session->directory()));
  EXPECT_EQ(store.sessionsTotal(), 1);
  EXPECT_EQ(store.sizeInKBytes(), 700);
}

// An upload's announced size is held: while it is, what would not fit
// besides it is refused at once, the upload's own pieces never are, and
// what it did not use goes back when it ends.
TEST_F(StoreTest, ReservationHoldsRoomForItsUploadUntilUsedOrGivenBack) {
  config_.maxMBytesInSpoolDir = 1;  // 1024 KiB, of which the session's entries take 8
  Store& store = makeStore();
  auto session = open(1, "u", "current");
  EXPECT_EQ(store.entryKBytes(), 2 * Store::kKBytesPerEntry);
  UniqueFd fd(::open((session->directory() + "/data").c_str(), O_WRONLY | O_CREAT, 0600));
  std::string piece(100 * 1024, 'd');
  {
    Store::Reservation held = store.reserve(600 * 1024);
    EXPECT_EQ(testing::thrownText([&] { store.reserve(500 * 1024); }), "out of disk space");
    EXPECT_EQ(testing::thrownText([&] { store.admit(450 * 1024); }), "out of disk space");
    EXPECT_EQ(store.sizeInKBytes(), 0) << "nothing of the refusals is counted";
    for (int i = 0; i < 5; ++i) {
      held.admit(piece.size(), 100);
      store.writeAdmitted(piece.data(), piece.size(), fd.get());
    }
    EXPECT_EQ(store.sizeInKBytes(), 500);
    // Room besides the 100 KiB still held: 1024 - 8 - 500 - 100.
    EXPECT_EQ(testing::thrownText([&] { store.reserve(417 * 1024); }), "out of disk space");
    Store::Reservation fits = store.reserve(416 * 1024);
  }
  // Both ended: their unused room is free again.
  EXPECT_EQ(store.sizeInKBytes(), 500);
  Store::Reservation rest = store.reserve(516 * 1024);
  // A piece beyond what was announced is admitted as any other.
  rest.admit(piece.size(), 100);
  EXPECT_EQ(testing::thrownText([&] { rest.admit(450 * 1024, 450); }), "out of disk space");
  EXPECT_EQ(store.sizeInKBytes(), 600);
}

// The spool file system as a test sets it: free blocks are what it was
// given less what the store wrote into the file out, less what "another
// program" took; every question is counted.
struct FakeFileSystem {
  int64_t blockSize = 4096;
  int64_t total = 0;
  std::atomic<int64_t> taken{0};
  std::atomic<int> asked{0};
  int fd = -1;
  int64_t freeBlocks() {
    ++asked;
    struct stat st;
    int64_t written = fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_size : 0;
    return total - (written + blockSize - 1) / blockSize - taken.load();
  }
};

int64_t spoolBlockSize(const std::string& spool) {
  struct statvfs fs;
  return ::statvfs(spool.c_str(), &fs) == 0 && fs.f_frsize > 0 ? fs.f_frsize : 4096;
}

// The file system is asked about once per MiB of uploads, not per block:
// what another program takes is noticed within that MiB.
TEST_F(StoreTest, FreeSpaceIsAskedOncePerMiBAndAnOutsidersUseIsSeenWithinIt) {
  makeOldSession("u-old", 10, 1000);
  config_.reservedMBytes = 1;
  FakeFileSystem fs;
  fs.blockSize = spoolBlockSize(spool_);
  const int64_t reserved = (1 << 20) / fs.blockSize;
  fs.total = reserved + (64 << 20) / fs.blockSize;
  Store store(
      config_, [] { return false; }, [&] { return fs.freeBlocks(); });
  auto session = store.createSession(1, {}, "u", "current", true);
  UniqueFd fd(::open((session->directory() + "/data").c_str(), O_WRONLY | O_CREAT, 0600));
  fs.fd = fd.get();
  std::string block(16384, 'd');
  for (int i = 0; i < 128; ++i) store.write(block.data(), block.size(), fd.get());  // 2 MiB
  EXPECT_GE(fs.asked.load(), 2);
  EXPECT_LE(fs.asked.load(), 3) << "asked per block";

  fs.taken = fs.total;  // another program fills the file system
  int writes = 0;
  const std::string none = testing::thrownText([] {});
  std::string error = none;
  while (error == none && writes < 200) {
    ++writes;
    error = testing::thrownText([&] { store.write(block.data(), block.size(), fd.get()); });
  }
  // The old session went for it, and then there was still no room.
  EXPECT_EQ(error, "out of disk space");
  EXPECT_FALSE(exists(spool_ + "/u-old"));
  EXPECT_LE(writes, 64) << "noticed only after more than a MiB";
}

// A piece that could take the free blocks down to the reserve asks first,
// and the oldest session goes at the very block that finds them there, as
// when the file system was asked before every block.
TEST_F(StoreTest, APieceThatCouldCrossTheReserveAsksAndTheOldestGoesAtTheCrossing) {
  makeOldSession("u-old", 10, 1000);
  config_.reservedMBytes = 1;
  FakeFileSystem fs;
  fs.blockSize = spoolBlockSize(spool_);
  ASSERT_EQ(16384 % fs.blockSize, 0);
  const int64_t reserved = (1 << 20) / fs.blockSize;
  // Room for 194 blocks of 16 KiB and a half above the reserve.
  const int64_t room = 195 * 16384 - 8192;
  fs.total = reserved + room / fs.blockSize;
  Store store(
      config_, [] { return false; }, [&] { return fs.freeBlocks(); });
  auto session = store.createSession(1, {}, "u", "current", true);
  UniqueFd fd(::open((session->directory() + "/data").c_str(), O_WRONLY | O_CREAT, 0600));
  fs.fd = fd.get();
  std::string block(16384, 'd');
  for (int i = 0; i < 194; ++i) store.write(block.data(), block.size(), fd.get());
  EXPECT_TRUE(exists(spool_ + "/u-old"));
  // Block 195 leaves less than a block above the reserve: it may go, but
  // only on a figure asked for it.
  int before = fs.asked.load();
  store.write(block.data(), block.size(), fd.get());
  EXPECT_GT(fs.asked.load(), before) << "a piece that could cross the reserve went on an old figure";
  EXPECT_TRUE(exists(spool_ + "/u-old"));
  // Block 196 finds the free blocks below the reserve: the oldest session
  // goes before it is written, and as that frees nothing here, it is
  // refused.
  EXPECT_EQ(testing::thrownText([&] { store.write(block.data(), block.size(), fd.get()); }),
            "out of disk space");
  EXPECT_FALSE(exists(spool_ + "/u-old"));
}

// /dev/full refuses every write with "no space left", whatever the spool's file system reports.
// The store therefore gives up u-old although its figures show room, tries again, and throws once
// no session is left to remove.
TEST_F(StoreTest, FullDeviceThatStillShowsRoomCostsOldSessionsThenFails) {
  makeOldSession("u-old", 10, 1000);
  Store& store = makeStore();
  UniqueFd full(::open("/dev/full", O_WRONLY));
  ASSERT_TRUE(full);
  EXPECT_EQ(testing::thrownText([&] { store.write("x", 1, full.get()); }), "out of disk space");
  EXPECT_FALSE(exists(spool_ + "/u-old"));
  EXPECT_EQ(store.sessionsTotal(), 0);
}

TEST_F(StoreTest, CreateSessionRefusals) {
  Store& store = makeStore();
  auto held = open(1, "u", "held");
  testing::writeFile(spool_ + "/u-file", "x");
  ::mkdir((spool_ + "/u-noinfo").c_str(), 0700);
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"held", "The session ID is already active."},
      {"file", "Cannot get session directory."},
      {"noinfo", "Cannot get session directory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::thrownText([&] { open(2, "u", c.name); }), c.want);
    EXPECT_EQ(store.waitingList().index(2), store.waitingList().count());  // list unchanged
  }
  EXPECT_EQ(store.openSessions(), 1);
  // The refusal goes by the table of open sessions, so it holds for as long as the pointer held
  // lives.
  EXPECT_EQ(testing::thrownText([&] { store.removeSession("u-held"); }), "Cannot remove an active session.");
}

TEST_F(StoreTest, OpenKeepsASessionAndNewReplacesIt) {
  Store& store = makeStore();
  {
    auto s = open(1, "u", "disc");
    EXPECT_EQ(testing::readFile(s->directory() + "/Kelvane.info"), "");
    testing::writeFile(s->directory() + "/keep", "x");
  }
  EXPECT_EQ(testing::readFile(spool_ + "/u-disc/Kelvane.info"), "sizeInKBytes=0\nfiles=0\ntracks=0\n");
  EXPECT_EQ(store.sessionsTotal(), 1);
  EXPECT_EQ(store.openSessions(), 0);
  setMtime(spool_ + "/u-disc", 1000);
  {
    auto s = open(1, "u", "disc", false);
    EXPECT_TRUE(exists(s->directory() + "/keep"));
    struct stat st;
    ASSERT_EQ(::stat(s->directory().c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1000);  // reopening counts as use
  }
  {
    auto s = open(1, "u", "disc", true);
    EXPECT_FALSE(exists(s->directory() + "/keep"));
  }
  EXPECT_EQ(store.sessionsTotal(), 1);

  std::vector<std::string> names = store.listSessions("u", 100);
  EXPECT_EQ(names, std::vector<std::string>{"disc"});
  EXPECT_TRUE(store.listSessions("v", 100).empty());
  EXPECT_EQ(store.getSessionInfo("u", "none").files, 0);

  store.removeSession("u-disc");
  EXPECT_FALSE(exists(spool_ + "/u-disc"));
  EXPECT_EQ(store.sessionsTotal(), 0);
}

// With this setting the directory goes when the session is destroyed, and the total drops with it.
TEST_F(StoreTest, RemoveSessionsSettingDeletesOnClose) {
  config_.removeSessions = true;
  Store& store = makeStore();
  { auto s = open(1, "u", "gone"); }
  EXPECT_FALSE(exists(spool_ + "/u-gone"));
  EXPECT_EQ(store.sessionsTotal(), 0);
}

// Plays the client of a connection waiting for a slot: records the ranks it
// is told and cancels when asked to.
class FakeWaiter : public ServiceWaiter {
 public:
  explicit FakeWaiter(int id) : id_(id) {}
  int connectionId() const override { return id_; }
  void sendRank(int placesToGo) override {
    // The waiting thread adds ranks while the test's thread polls ranks(), which is why both lock
    // and ranks() returns a copy.
    std::lock_guard<std::mutex> guard(mutex_);
    ranks_.push_back(placesToGo);
  }
  bool burnsOffline() const override { return false; }
  bool inputWithin(std::chrono::milliseconds timeout) override {
    // The sleep is capped at 10 ms so that a wait neither spins nor holds up the test. Returning
    // true stands for input from the client, which ends the wait as cancelled.
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(10)));
    return cancel.load();
  }
  void pause(std::chrono::milliseconds) override {}

  std::vector<int> ranks() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ranks_;
  }
  std::atomic<bool> cancel{false};

 private:
  int id_;
  std::mutex mutex_;
  std::vector<int> ranks_;
};

TEST_F(StoreTest, SecondUserWaitsForTheOnlySlotAndGetsItWhenTheFirstCloses) {
  config_.maxOpenSessions = 1;
  Store& store = makeStore();
  auto first = open(1, "u", "one");
  FakeWaiter waiter(2);
  auto wait = [&](int limit) {
    return waitForService(waiter, store.waitingList(), limit, std::chrono::milliseconds(10)) != 0;
  };
  std::unique_ptr<Session> second;
  // createSession blocks until the slot is free, and the slot is held by this thread, so the call
  // needs a thread of its own.
  std::thread t([&] { second = store.createSession(2, wait, "u", "two", true); });
  // Waits up to 500 times 10 ms for the first rank. Closing the first session earlier could hand
  // over the slot before the second connection was ever told to wait.
  for (int i = 0; i < 500 && waiter.ranks().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(store.openSessions(), 1);
  first.reset();
  // The join must come before second is read, since the other thread assigns it.
  t.join();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->name(), "u-two");
  ASSERT_FALSE(waiter.ranks().empty());
  EXPECT_EQ(waiter.ranks().front(), 1);
}

TEST_F(StoreTest, CancelledWaitLeavesTheListAsItWas) {
  config_.maxOpenSessions = 1;
  Store& store = makeStore();
  auto first = open(1, "u", "one");
  FakeWaiter waiter(2);
  // Set before the call, so the wait ends at its first look for input and createSession can run on
  // the test's own thread.
  waiter.cancel = true;
  auto wait = [&](int limit) {
    return waitForService(waiter, store.waitingList(), limit, std::chrono::milliseconds(10)) != 0;
  };
  EXPECT_EQ(testing::thrownText([&] { store.createSession(2, wait, "u", "two", true); }),
            "Waiting for session cancelled.");
  // The one entry left belongs to the first session; the cancelled connection has given its place
  // back.
  EXPECT_EQ(store.waitingList().count(), 1);
  EXPECT_EQ(store.openSessions(), 1);
}

// An open session keeps its connection's place in the list, so with a capacity of 1 the second
// connection cannot even join and is refused without waiting.
TEST_F(StoreTest, FullWaitingListRefusesAtOnce) {
  config_.maxOpenConnections = 1;
  makeStore();
  auto first = open(1, "u", "one");
  EXPECT_EQ(testing::thrownText([&] { open(2, "u", "two"); }), "too many users at the same time");
}

}  // namespace
}  // namespace kelvane
