// Twenty clients at once on four simulated writers: each uploads a small
// tree (whole files and a file in parts), lists its session and the export
// directory, and burns. Every byte must arrive, every job end with exactly
// one final reply, and the status page must answer all along.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "testing/DaemonFixture.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

// Runs one client thread per session against a single daemon while a further thread keeps fetching
// the status page. Each client takes its own session through upload, listing and burn, then stores
// the tree it expects under a mutex. The main thread joins the clients, stops the page thread, and
// only then compares the spool, the session log and the drives with what was stored. An ASSERT
// that fails inside a client ends only that client's function, so its tree is missing and the
// count of trees fails.
constexpr int kClients = 20;
constexpr int kWriters = 4;

class LoadTest : public DaemonFixture {};

TEST_F(LoadTest, TwentyClientsUploadListAndBurnOnFourWriters) {
  // Twenty clients with one session each, plus one status request at a time, stay below 40
  // connections and 30 sessions, so no refusal for lack of room is expected.
  start({{"maxOpenConnections", "40"},
         {"maxOpenSessions", "30"},
         {"maxMBytesInSpoolDir", "400"},
         {"maxMBytesPerSession", "10"},
         {"waitForCD", "2"}},
        {"reset", "--writers", std::to_string(kWriters)});
  ASSERT_EQ(kWriters, freeWriters()) << webGet(daemon_->port(), "/status.html").body;
  vdrive({"autofeed", "cd-r", "--delay", "0"});
  writeFile(daemon_->exportDir() + "/shared.txt", "in the export directory\n");

  std::atomic<bool> clientsDone{false};
  std::atomic<int> pages{0}, badPages{0};
  // No ASSERT may stand in the test body between here and the join: its early return would destroy
  // a joinable std::thread, which terminates the process.
  std::thread browser([&] {
    while (!clientsDone) {
      WebAnswer a = webGet(daemon_->port(), "/status.html", "Host: 127.0.0.1\r\n", 20s);
      if (a.status == 200 && a.body.find("</html>") != std::string::npos)
        ++pages;
      else
        ++badPages;
      std::this_thread::sleep_for(20ms);
    }
  });

  std::mutex treesMutex;
  std::map<int, Tree> trees;
  auto work = [&](int i) {
    SCOPED_TRACE("client " + std::to_string(i));
    std::string session = "load" + std::to_string(i);
    // The size of a.bin differs for each client, from 60000 bytes for client 0 to 78563 for client
    // 19, so sessions that got mixed up would show.
    Tree tree = {{"dir/", ""},
                 {"dir/a.bin", patternBytes(60000 + 977 * i, i)},
                 {"b.txt", "client " + std::to_string(i) + "\n"},
                 {"empty", ""}};
    auto client = connectLoggedIn("user" + std::to_string(i));
    upload(*client, session, tree);
    // One more file in three parts.
    std::string parts = patternBytes(50000, 1000 + i);
    ASSERT_EQ("OK file created", client->final("putFileStart parts.bin"));
    // The 50000 bytes go as 20000, 20000 and 10000: substr shortens the last piece, and the
    // announced count is that piece's real size.
    for (size_t at = 0; at < parts.size(); at += 20000) {
      std::string piece = parts.substr(at, 20000);
      client->sendRaw("putFileContinue " + std::to_string(piece.size()) + "\n" + piece);
      ASSERT_EQ("OK file continued", client->readReply().back());
    }
    ASSERT_EQ("OK file closed", client->final("putFileEnd 644 1700000000"));
    tree["parts.bin"] = parts;

    std::vector<std::string> sessions = client->command("listSessions");
    EXPECT_EQ("OK ", sessions.back());
    EXPECT_NE(std::find(sessions.begin(), sessions.end(), "HINT " + session), sessions.end())
        << joinLines(sessions);
    std::vector<std::string> listing = client->command("list .");
    EXPECT_EQ("OK list done", listing.back());
    EXPECT_TRUE(anyLineStartsWith(listing, "HINT ")) << joinLines(listing);

    std::vector<std::string> reply = client->command("burnSession", 120s);
    EXPECT_EQ("OK cdrecord success", reply.back()) << joinLines(reply);
    EXPECT_EQ(1, std::count_if(reply.begin(), reply.end(),
                               [](const std::string& l) { return ProtocolClient::isFinal(l); }));
    EXPECT_FALSE(client->readLine(300ms)) << "a second reply";
    // A surplus reply arriving after the 300 ms would be read here in place of noop's own.
    EXPECT_EQ("OK ", client->final("noop"));
    std::lock_guard<std::mutex> lock(treesMutex);
    trees[i] = tree;
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back(work, i);
  for (auto& c : clients) c.join();
  clientsDone = true;
  browser.join();

  EXPECT_EQ(0, badPages.load());
  EXPECT_GT(pages.load(), 0);
  ASSERT_EQ(static_cast<size_t>(kClients), trees.size());
  for (const auto& [i, tree] : trees) expectInSpool("load" + std::to_string(i), tree);
  std::string sessions = readFile(daemon_->logDir() + "/sessions");
  size_t ok = 0;
  for (size_t at = sessions.find(" S OK\n"); at != std::string::npos; at = sessions.find(" S OK\n", at + 1))
    ++ok;
  EXPECT_EQ(static_cast<size_t>(kClients), ok) << sessions;
  // The burns were spread over the writers: each drive that wrote a disc
  // (ejected when done) lists it as taken out.
  std::string list = vdrive({"list"});
  size_t drivesUsed = 0;
  for (size_t at = list.find("\n  removed:"); at != std::string::npos; at = list.find("\n  removed:", at + 1))
    ++drivesUsed;
  EXPECT_GE(drivesUsed, 2u) << list;
  EXPECT_TRUE(waitForNoChildren().empty());
}

}  // namespace
}  // namespace kelvane::testing
