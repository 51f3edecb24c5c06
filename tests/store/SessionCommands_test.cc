// The session commands against the real daemon over loopback: sessions,
// uploads landing byte for byte, refused uploads that keep the command
// stream in step, temporary sessions, the wait for a session slot and the
// space accounting.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/Accounts.h"
#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The tests share a fixture that starts a daemon of its own for each of them, and they judge every
// command twice: by the reply line on the connection, and by what then lies in the spool
// directory, the export directory or the logs. Contents come from pattern, whose i / 509 term
// keeps the bytes from simply repeating every 256 positions, so a block lost, doubled or swapped
// shows when holds compares the file. What happens after a reply, or after a connection has ended,
// is polled with eventually, because no reply tells the test when it is done.
std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 509) & 0xff);
  return s;
}

// Compares a file with the bytes expected, without printing them.
::testing::AssertionResult holds(const std::string& path, const std::string& want) {
  std::string got = readFile(path);
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure()
         << path << ": " << got.size() << " bytes, want " << want.size() << ", first difference at " << at;
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The names come in whatever order readdir gives them. A directory that cannot be opened yields
// the same empty list as an empty one, so an emptiness check does not prove that the directory is
// there.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

// Polls cond every 20 ms for at most timeout.
template <typename Cond>
bool eventually(Cond cond, milliseconds timeout = seconds(10)) {
  // The condition is tested before the clock, so it runs at least once even with a timeout of
  // zero, and once more after a sleep that crossed the deadline.
  for (auto end = std::chrono::steady_clock::now() + timeout;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

class SessionCommandsTest : public ::testing::Test {
 protected:
  // The accounts file belongs in the daemon's own configuration directory, so it can be written
  // only once the Daemon object exists. Tests log in after start has returned and so find both
  // users.
  void start(std::map<std::string, std::string> config = {}) {
    Daemon::Options options;
    options.config = std::move(config);
    daemon_ = std::make_unique<Daemon>(options);
    writeFile(daemon_->configDir() + "/accounts",
              "alice:" + Accounts::hashPassword("secret") + ":alice@example.org\n" +
                  "bob:" + Accounts::hashPassword("secret") + ":bob@example.org\n");
  }

  std::unique_ptr<ProtocolClient> connect() { return std::make_unique<ProtocolClient>(daemon_->port()); }

  // The checks are EXPECT and not ASSERT because an ASSERT can return only from a void function.
  // After a failed login the caller still gets the client, and its later commands fail as well.
  std::unique_ptr<ProtocolClient> login(const std::string& user) {
    auto client = connect();
    // Accounts are checked from protocol version 3 on.
    EXPECT_EQ(client->final("setProtocol 3"), "OK ");
    EXPECT_EQ(client->final("login " + user + " secret"), "OK LOGIN completed");
    return client;
  }

  /// Sends a command line with its data and returns the reply.
  static std::vector<std::string> upload(ProtocolClient& client, const std::string& line,
                                         const std::string& data) {
    // The command and its data go out together, without waiting for a go-ahead. The size in the
    // line is not compared with data.size() here, so the caller has to keep the two equal.
    client.sendRaw(line + "\n" + data);
    return client.readReply(seconds(60));
  }

  std::string spool(const std::string& rest) const { return daemon_->spoolDir() + "/" + rest; }

  // Null until start has run. GoogleTest builds a new fixture object for each test, so no spool or
  // session carries over from one test to the next.
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(SessionCommandsTest, DataTrackLandsByteForByteWithTracksInfoFileAndCounters) {
  start();
  auto client = login("alice");
  ASSERT_EQ(client->final("newSession disc"), "OK ");
  const std::string small = pattern(3000, 1), part1 = pattern(20000, 2), part2 = pattern(20000, 3);
  EXPECT_EQ(upload(*client, "putFile a/b/c.txt 3000 644 1234567", small).back(), "OK file stored");
  EXPECT_EQ(client->final("mkdir docs/empty 755 1000000"), "OK directory created");
  EXPECT_EQ(client->final("putFileStart docs/big.bin"), "OK file created");
  EXPECT_EQ(upload(*client, "putFileContinue 20000", part1).back(), "OK file continued");
  EXPECT_EQ(upload(*client, "putFileContinue 20000", part2).back(), "OK file continued");
  EXPECT_EQ(client->final("putFileEnd 600 2000000"), "OK file closed");
  EXPECT_EQ(client->final("closeSession"), "OK ");

  const std::string track = spool("alice-disc/track001");
  EXPECT_TRUE(holds(track + "/a/b/c.txt", small));
  EXPECT_TRUE(holds(track + "/docs/big.bin", part1 + part2));
  struct stat st;
  ASSERT_EQ(::stat((track + "/a/b/c.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_mtime, 1234567);
  ASSERT_EQ(::stat((track + "/docs/empty").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The info file, the files' checksums and track001.
  EXPECT_EQ(entries(spool("alice-disc")).size(), 3u);
  // 3000 bytes: 3 KiB; each 20000 bytes: a 16384-byte block (16) and 3616 (4).
  EXPECT_EQ(readFile(spool("alice-disc/Kelvane.info")), "sizeInKBytes=43\nfiles=2\ntracks=1\n");

  EXPECT_EQ(client->command("openSession disc"),
            (std::vector<std::string>{"HINT files 2", "HINT tracks 1", "OK "}));
  EXPECT_EQ(client->command("getSessionInfo disc"),
            (std::vector<std::string>{"HINT files 2", "HINT tracks 1", "OK "}));
  EXPECT_EQ(client->command("listSessions"), (std::vector<std::string>{"HINT disc", "OK "}));
  // A further file after reopening starts a new data track.
  EXPECT_EQ(upload(*client, "putFile x 1 644 0", "x").back(), "OK file stored");
  EXPECT_TRUE(exists(spool("alice-disc/track002/x")));
}

TEST_F(SessionCommandsTest, RefusedUploadSkipsExactlyItsBytesAndTheNextCommandWorks) {
  // With a limit of 1 MByte the uploads of 2000000 bytes below are too big for the session, while
  // the small ones fail for their own reasons only.
  start({{"maxMBytesPerSession", "1"}});
  writeFile(daemon_->exportDir() + "/shared.txt", "export");
  auto client = login("alice");
  // Without a session first.
  struct Case {
    // The number inside line and the member size must agree, because run sends size bytes of data
    // whatever the line announces.
    const char* line;
    size_t size;
    const char* want;
  };
  const Case withoutSession[] = {
      {"putFile x 500 644 0", 500, "ERR no open session"},
      {"putFileContinue 700", 700, "ERR no open session"},
      {"putTrack iso 900", 900, "ERR no open session"},
  };
  // The two "linked" cases need the link that is made before this table is run. One names the link
  // itself, the other a path leading through it.
  const Case withSession[] = {
      {"putFile ../x 10 644 0", 10, "ERR file name contains /../"},
      {"putFile a/../../x 300 644 0", 300, "ERR file name contains /../"},
      {"putFile linked 500 644 0", 500, "ERR file name contains link"},
      {"putFile linked/deeper 500 644 0", 500, "ERR file name contains link"},
      {"putFile big 2000000 644 0", 2000000, "ERR session to big"},
      {"putFileContinue 700", 700, "ERR no open file"},
      {"putTrack iso 2000000", 2000000, "ERR session to big"},
  };
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.line);
    // The data is followed at once by the next command: a short or long
    // skip would show as an unknown command or a missing reply.
    client->sendRaw(std::string(c.line) + "\n" + std::string(c.size, 'q') + "noop\n");
    // Two replies are due for one send: first the refusal, then the answer to the noop that came
    // right behind the data.
    EXPECT_EQ(client->readReply(seconds(30)).back(), c.want);
    EXPECT_EQ(client->readReply(seconds(30)).back(), "OK ");
  };
  // This table has to run before newSession, since its cases expect that no session is open.
  for (const Case& c : withoutSession) run(c);
  ASSERT_EQ(client->final("newSession disc"), "OK ");
  ASSERT_EQ(client->final("linkFile shared.txt linked"), "OK file linked");
  for (const Case& c : withSession) run(c);
  // A write through the link would have ended up in the exported file, so its content has to be
  // unchanged.
  EXPECT_EQ(readFile(daemon_->exportDir() + "/shared.txt"), "export");
  EXPECT_EQ(upload(*client, "putFile ok 3 644 0", "abc").back(), "OK file stored");
  // The refused image track still counts: the file opens a new data track.
  EXPECT_EQ(readFile(spool("alice-disc/track003/ok")), "abc");
}

TEST_F(SessionCommandsTest, CommandRepliesForArgumentsAndExportDirectory) {
  start();
  ::mkdir((daemon_->exportDir() + "/sub").c_str(), 0700);
  writeFile(daemon_->exportDir() + "/sub/five.txt", "12345");
  ::mkdir((daemon_->exportDir() + "/sub/inner").c_str(), 0700);
  auto client = login("alice");
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"getSessionInfo", "ERR in command getSessionInfo"},
      {"putFileEnd 644 0", "ERR no open session"},
      {"mkdir d 644", "ERR error in command"},
      {"newSession a b", "ERR error in command"},
      {"list nowhere", "ERR not a directory"},
      {"list ../..", "ERR file name contains /../"},
      {"newSession disc", "OK "},
      {"linkFile missing.txt x", "ERR File missing.txt does not exist on the server"},
      {"linkTrack missing.iso iso", "ERR Track missing.iso does not exist on the server"},
      {"linkFile ../config/accounts x", "ERR file name contains /../"},
      {"linkTrack sub/five.txt iso", "OK track linked"},
      {"putFile x -5 644 0", "ERR error in command"},
      {"remove nothing/here", "OK file removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(client->final(c.line), c.want);
  }
  std::vector<std::string> listing = client->command("list sub");
  ASSERT_EQ(listing.size(), 3u);
  EXPECT_EQ(listing.back(), "OK list done");
  std::sort(listing.begin(), listing.end() - 1);
  EXPECT_EQ(listing[0].rfind("HINT d ", 0), 0u) << listing[0];
  EXPECT_EQ(listing[0].substr(listing[0].size() - 6), " inner");
  EXPECT_EQ(listing[1], "HINT f 5 five.txt");
  char target[512] = {};
  ASSERT_GT(::readlink(spool("alice-disc/track001.iso").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), daemon_->exportDir() + "/sub/five.txt");

  // A saved project shows the counts of the session of the same name.
  EXPECT_EQ(client->final("listProjects"), "ERR Cannot open the directory " + daemon_->homeDir() + "/alice");
  ::mkdir((daemon_->homeDir() + "/alice").c_str(), 0700);
  writeFile(daemon_->homeDir() + "/alice/disc", "mkdir x 755 0\n");
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (daemon_->homeDir() + "/alice/disc").c_str(), times, 0), 0);
  ASSERT_EQ(client->final("closeSession"), "OK ");
  // Two tracks: the linked image, and the data track "remove" opened after it.
  EXPECT_EQ(client->command("listProjects"), (std::vector<std::string>{"HINT disc 0 2 0 1000", "OK "}));
}

TEST_F(SessionCommandsTest, TemporarySessionsGoAtTheEndOfTheConnection) {
  start();
  {
    // Not logged in: the session is named after the connection (in this
    // run), whatever name was asked for, and goes with the connection.
    auto anonymous = connect();
    ASSERT_EQ(anonymous->final("newSession mine"), "OK ");
    std::vector<std::string> names = entries(daemon_->spoolDir());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind(":unknown-", 0), 0u) << names[0];
    // The connection's number and a tag of this run of the daemon.
    EXPECT_EQ(names[0].size(), std::string(":unknown-0000-0123456789ab").size()) << names[0];
    EXPECT_EQ(names[0].find_first_not_of("0123456789abcdef", std::string(":unknown-0000-").size()),
              std::string::npos)
        << names[0];
    ASSERT_EQ(anonymous->final("quit"), "OK ");
    EXPECT_TRUE(anonymous->waitForClose());
    EXPECT_TRUE(eventually([&] { return entries(daemon_->spoolDir()).empty(); }));
  }
  {
    // Logged in without a name: temporary; a named session then replaces it
    // and stays.
    auto client = login("alice");
    ASSERT_EQ(client->final("newSession"), "OK ");
    std::vector<std::string> names = entries(daemon_->spoolDir());
    ASSERT_EQ(names.size(), 1u);
    const std::string temporary = names[0];
    EXPECT_EQ(temporary.rfind("alice-", 0), 0u);
    ASSERT_EQ(client->final("newSession kept"), "OK ");
    EXPECT_FALSE(exists(spool(temporary)));
    EXPECT_TRUE(exists(spool("alice-kept/Kelvane.info")));
    client->close();
    EXPECT_TRUE(eventually(
        [&] { return readFile(spool("alice-kept/Kelvane.info")) == "sizeInKBytes=0\nfiles=0\ntracks=0\n"; }));
    EXPECT_EQ(entries(daemon_->spoolDir()), std::vector<std::string>{"alice-kept"});
  }
}

TEST_F(SessionCommandsTest, SecondConnectionWaitsForTheOnlySlotAndGetsItWhenTheFirstCloses) {
  start({{"maxOpenSessions", "1"}});
  auto first = login("alice");
  ASSERT_EQ(first->final("newSession one"), "OK ");
  auto second = login("bob");
  // sendLine does not wait. Using final here would block, since the final reply comes only after
  // the first client gives up its slot.
  second->sendLine("newSession two");
  EXPECT_EQ(second->readLine(seconds(10)).value_or("<none>"), "HINT rank 1");
  // A waiting client has no directory in the spool yet; it appears once the slot is granted.
  EXPECT_FALSE(exists(spool("bob-two")));
  ASSERT_EQ(first->final("closeSession"), "OK ");
  EXPECT_EQ(second->readReply(seconds(10)).back(), "OK ");
  EXPECT_TRUE(exists(spool("bob-two/Kelvane.info")));
  // The first now waits behind the second.
  first->sendLine("openSession one");
  EXPECT_EQ(first->readLine(seconds(10)).value_or("<none>"), "HINT rank 1");
  // This time the slot is freed by a dropped connection, which must let the next client in just as
  // closeSession did above.
  second->close();
  EXPECT_EQ(first->readReply(seconds(10)).back(), "OK ");
}

TEST_F(SessionCommandsTest, LeastRecentlyUsedSessionsMakeRoomThenOutOfDiskSpace) {
  // A budget of 1 MiB, sessions may hold 2 MiB: the budget is what runs out.
  start({{"maxMBytesInSpoolDir", "1"}, {"maxMBytesPerSession", "2"}, {"maxOpenSessions", "1"}});
  auto client = login("alice");
  const std::string kb400 = pattern(400 * 1024);
  // Both sessions are closed again, which makes them candidates for removal and frees the only
  // slot. Together they hold 800 of the 1024 KiB.
  for (const char* name : {"older", "newer"}) {
    ASSERT_EQ(client->final(std::string("newSession ") + name), "OK ");
    ASSERT_EQ(upload(*client, "putFile f 409600 644 0", kb400).back(), "OK file stored");
    ASSERT_EQ(client->final("closeSession"), "OK ");
  }
  // Ages that do not depend on the clock's resolution.
  struct timespec older[2] = {{1000, 0}, {1000, 0}}, newer[2] = {{2000, 0}, {2000, 0}};
  // The age is taken from the session directory's own time, so it has to be set after the last
  // upload into it.
  ASSERT_EQ(::utimensat(AT_FDCWD, spool("alice-older").c_str(), older, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, spool("alice-newer").c_str(), newer, 0), 0);

  ASSERT_EQ(client->final("newSession current"), "OK ");
  EXPECT_EQ(upload(*client, "putFile a 307200 644 0", pattern(300 * 1024)).back(),
            "OK file stored");  // 1100 KiB: the oldest goes
  EXPECT_FALSE(exists(spool("alice-older")));
  EXPECT_TRUE(exists(spool("alice-newer")));
  // After the first removal 400 + 300 = 700 KiB are in use. Another 400 would make 1100 again, so
  // the second closed session has to go too.
  EXPECT_EQ(upload(*client, "putFile b 409600 644 0", kb400).back(), "OK file stored");
  EXPECT_FALSE(exists(spool("alice-newer")));
  // Only the open session is left.
  client->sendRaw("putFile c 409600 644 0\n" + kb400 + "noop\n");
  // Now 300 + 400 KiB belong to the open session itself, which is not removed to make room for its
  // own upload, so 400 more are refused.
  EXPECT_EQ(client->readReply(seconds(30)).back(), "ERR out of disk space");
  EXPECT_EQ(client->readReply(seconds(30)).back(), "OK ");
  EXPECT_TRUE(holds(spool("alice-current/track001/b"), kb400));
}

TEST_F(SessionCommandsTest, ClientDroppingInsidePutFileContinueLeavesTheDaemonHealthy) {
  start();
  auto client = login("alice");
  ASSERT_EQ(client->final("newSession dropped"), "OK ");
  ASSERT_EQ(client->final("putFileStart part.bin"), "OK file created");
  const std::string sent = pattern(30000);
  // Only 30000 of the announced 100000 bytes are sent, so the daemon meets the end of the
  // connection while it still expects data.
  client->sendRaw("putFileContinue 100000\n" + sent);
  client->close();
  // 30000 bytes are 29.3 KiB, counted as 30. What arrived of a file sent in pieces is kept and
  // counted, and the file and its track count as well.
  EXPECT_TRUE(eventually([&] {
    return readFile(spool("alice-dropped/Kelvane.info")) == "sizeInKBytes=30\nfiles=1\ntracks=1\n";
  })) << readFile(spool("alice-dropped/Kelvane.info"));
  EXPECT_TRUE(holds(spool("alice-dropped/track001/part.bin"), sent));
  EXPECT_TRUE(daemon_->running());
  // A running process alone would not prove much, so a new connection also logs in and opens the
  // same session again.
  auto next = login("alice");
  EXPECT_EQ(next->command("openSession dropped"),
            (std::vector<std::string>{"HINT files 1", "HINT tracks 1", "OK "}));
}

TEST_F(SessionCommandsTest, ConnectsLineCountsAnnouncedBytesBeyondTwoGiB) {
  start();
  auto client = login("alice");
  // Refused for want of a session: the bytes are skipped, up to the end of
  // the input, and counted all the same.
  client->sendRaw("putFile a 3000000000 644 0\n");
  ::shutdown(client->fd(), SHUT_WR);
  EXPECT_TRUE(client->waitForClose(seconds(30)));
  std::string line;
  EXPECT_TRUE(eventually([&] {
    line = readFile(daemon_->logDir() + "/connects");
    return line.find("alice") != std::string::npos;
  }));
  // 3000000000 is above 2147483647, the largest signed 32-bit number. The blank before it and the
  // line end after it make sure that the whole last field is compared.
  EXPECT_NE(line.find(" 3000000000\n"), std::string::npos) << line;
}

}  // namespace
}  // namespace kelvane::testing
