// A class uploading at once into a spool whose budget they exceed together:
// the uploads go to disk side by side, the budget holds, every file that
// got its OK is whole, a refused upload leaves nothing, nor anything
// counted, and the next user finds room again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <latch>
#include <mutex>
#include <thread>

#include "testing/DaemonFixture.h"
#include "testing/JsonParser.h"
#include "testing/TempDir.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 6;
constexpr int kBudgetMBytes = 8;

class ConcurrentUploadsTest : public DaemonFixture {};

int64_t kBytesOf(int64_t n) { return n <= 0 ? 0 : (n - 1) / 1024 + 1; }

int64_t infoSize(const std::string& infoText) {
  size_t at = infoText.find("sizeInKBytes=");
  return at == std::string::npos ? -1 : std::stoll(infoText.substr(at + 13));
}

struct Upload {
  std::string name, data, reply;
};

TEST_F(ConcurrentUploadsTest, ClientsOverTheBudgetTogetherKeepItAndEveryStoredFileWhole) {
  start({{"maxOpenConnections", "20"},
         {"maxOpenSessions", std::to_string(kClients)},
         {"maxMBytesInSpoolDir", std::to_string(kBudgetMBytes)},
         {"maxMBytesPerSession", std::to_string(kBudgetMBytes)},
         {"imageOnTheFly", "on"}});

  // Each client: three files of a little more than 1 MiB (spliced from the
  // socket) and one of 100000 bytes (read through memory); about 19 MiB in
  // all against a budget of 8.
  std::vector<std::vector<Upload>> uploads(kClients);
  for (int i = 0; i < kClients; ++i) {
    for (int f = 0; f < 3; ++f) {
      uploads[i].push_back(
          {"big" + std::to_string(f) + ".bin", patternBytes((1 << 20) + 37 * i + f, 10 * i + f), ""});
    }
    uploads[i].push_back({"small.bin", patternBytes(100000, 100 + i), ""});
  }
  std::latch ready(kClients), uploaded(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      auto client = connectLoggedIn("racer" + std::to_string(i));
      std::string session = "race" + std::to_string(i);
      EXPECT_EQ("OK ", client->final("newSession " + session));
      ready.arrive_and_wait();
      for (Upload& u : uploads[i]) {
        client->sendRaw("putFile " + u.name + " " + std::to_string(u.data.size()) + " 644 0\n" + u.data);
        u.reply = client->readReply(60s).back();
      }
      // One reply per upload: the stream is in step.
      EXPECT_EQ("OK ", client->final("noop"));
      // A closed session could go for another client's upload.
      uploaded.arrive_and_wait();
      EXPECT_EQ("OK ", client->final("closeSession"));
    });
  }
  for (std::thread& t : threads) t.join();

  int stored = 0, refused = 0;
  int64_t counted = 0, onDisk = 0;
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    std::string session = "race" + std::to_string(i);
    int64_t expected = 0;
    for (const Upload& u : uploads[i]) {
      SCOPED_TRACE(u.name);
      std::string path = spoolFile(session, u.name);
      if (u.reply == "OK file stored") {
        ++stored;
        ASSERT_NE("", path);
        std::string held = readFile(path);
        onDisk += static_cast<int64_t>(held.size());
        expected += kBytesOf(static_cast<int64_t>(held.size()));
        EXPECT_TRUE(held == u.data) << "a stored file is not what was sent";
      } else {
        ++refused;
        EXPECT_EQ("ERR out of disk space", u.reply);
        // A file that did not arrive whole is not kept.
        EXPECT_EQ("", path);
      }
    }
    // The session counts what its files hold, and nothing of a refused one.
    int64_t size =
        infoSize(readFile(spoolDir() + "/racer" + std::to_string(i) + "-" + session + "/Kelvane.info"));
    EXPECT_EQ(expected, size);
    counted += size;
  }
  EXPECT_GT(stored, 0);
  EXPECT_GT(refused, 0) << "the clients did not exceed the budget";
  EXPECT_LE(counted, kBudgetMBytes * 1024) << "the budget was exceeded";
  EXPECT_LE(onDisk, counted * 1024);
  // The store's own total is the sessions' sum: nothing of a refused upload
  // stayed in it.
  WebAnswer status = webGet(daemon_->port(), "/status.json", "Host: 127.0.0.1\r\n", 20s);
  ASSERT_EQ(200, status.status);
  EXPECT_EQ(counted, parseJson(status.body)["store"]["usedKBytes"].number) << status.body;

  // Every session is closed now: the next user's upload makes room by
  // removing the least recently used ones.
  auto next = connectLoggedIn("latecomer");
  std::string data = patternBytes(3 << 20, 999);
  upload(*next, "late", {{"late.bin", data}});
  expectInSpool("late", {{"late.bin", data}});
}

// Four uploads announced one after the other into a spool with room for
// three: the room of each is held when it starts, so the first three all
// arrive whole while their bytes come in side by side, and the fourth is
// refused before anything of it is written (its bytes skipped, the
// connection still in step).
TEST_F(ConcurrentUploadsTest, AnnouncedUploadsThatFitSucceedInTheirOrderAndTheRestIsRefusedAtOnce) {
  start({{"maxOpenConnections", "20"},
         {"maxOpenSessions", "4"},
         {"maxMBytesInSpoolDir", "100"},
         {"maxMBytesPerSession", "40"},
         {"imageOnTheFly", "on"}});
  constexpr int kUploads = 4;
  constexpr size_t kSize = 30u << 20;
  constexpr size_t kPiece = 1u << 20;
  const std::string piece = patternBytes(kPiece, 7);
  std::vector<std::unique_ptr<ProtocolClient>> clients;
  for (int i = 0; i < kUploads; ++i) {
    clients.push_back(connectLoggedIn("held" + std::to_string(i)));
    ASSERT_EQ("OK ", clients.back()->final("newSession disc"));
  }
  for (int i = 0; i < kUploads; ++i) {
    clients[i]->sendLine("putFile big.bin " + std::to_string(kSize) + " 644 0");
    std::this_thread::sleep_for(300ms);  // the server reads the line before the next comes
  }
  // The bytes of all four go out side by side.
  for (size_t sent = 0; sent < kSize; sent += kPiece)
    for (auto& client : clients) client->sendRaw(piece);
  // The last one had no room left when it came: refused before anything of
  // it was written (its bytes are skipped, the protocol has them follow).
  EXPECT_EQ("ERR out of disk space", clients[kUploads - 1]->readReply(60s).back());
  EXPECT_FALSE(std::filesystem::exists(spoolDir() + "/held3-disc/track001/big.bin"));
  for (int i = 0; i + 1 < kUploads; ++i) {
    EXPECT_EQ("OK file stored", clients[i]->readReply(60s).back()) << i;
    struct stat st {};
    const std::string file = spoolDir() + "/held" + std::to_string(i) + "-disc/track001/big.bin";
    ASSERT_EQ(0, ::stat(file.c_str(), &st)) << file;
    EXPECT_EQ(static_cast<off_t>(kSize), st.st_size) << file;
  }
  // The refused upload's bytes were skipped: its connection goes on.
  EXPECT_EQ("OK ", clients[kUploads - 1]->final("noop"));
}

}  // namespace
}  // namespace kelvane::testing
