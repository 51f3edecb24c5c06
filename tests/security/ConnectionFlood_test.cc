// A flood of connections against the running daemon: beyond
// maxOpenConnections every protocol client is refused with its reason and
// closed, connections that never speak or vanish at once cost nothing
// lasting, and meanwhile the admitted clients and the status page keep
// working. Afterwards the count is right again: exactly the maximum gets in.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

using std::chrono::seconds;

constexpr int kMax = 3;
const std::string kRefusal = "(the maximum) are already connected";

bool refused(const std::vector<std::string>& greeting) {
  return !greeting.empty() && greeting.back().rfind("ERR ", 0) == 0 &&
         greeting.back().find(kRefusal) != std::string::npos;
}

TEST(ConnectionFloodTest, RefusesBeyondTheMaximumWhileAdmittedClientsWork) {
  Daemon::Options options;
  options.config = {{"maxOpenConnections", std::to_string(kMax)}, {"maxOpenSessions", "10"}};
  Daemon daemon(options);

  std::vector<std::unique_ptr<ProtocolClient>> admitted;
  for (int i = 0; i < kMax; ++i) {
    admitted.push_back(std::make_unique<ProtocolClient>(daemon.port()));
    ASSERT_EQ("OK connected", admitted.back()->greeting().back());
    ASSERT_EQ("OK ", admitted.back()->final("newSession"));
  }

  // The admitted clients upload and list all through the flood.
  std::atomic<bool> flooding{true};
  std::atomic<int> failures{0}, rounds{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kMax; ++i) {
    workers.emplace_back([&, client = admitted[i].get(), i] {
      for (int round = 0; (flooding && round < 200) || round < 3; ++round) {
        const std::string name = "f" + std::to_string(i) + "_" + std::to_string(round);
        client->sendRaw("putFile " + name + " 5 644 0\nhello");
        if (client->readReply(seconds(30)).back() != "OK file stored") ++failures;
        if (client->final("noop", seconds(30)) != "OK ") ++failures;
        ++rounds;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }

  // Speakers are refused at once, in waves of five; silent ones after the
  // daemon's wait for a first byte; some connect and vanish.
  std::mutex mutex;
  std::vector<std::string> unexpected;  // what a refused client got instead
  int refusedCount = 0;
  auto speaker = [&] {
    std::string got;
    try {
      ProtocolClient c(daemon.port());
      if (refused(c.greeting()) && c.waitForClose(seconds(10))) {
        std::lock_guard lock(mutex);
        ++refusedCount;
        return;
      }
      got = c.greeting().empty() ? "<nothing>" : c.greeting().back();
    } catch (const std::exception& e) {
      got = e.what();
    }
    std::lock_guard lock(mutex);
    unexpected.push_back(got);
  };
  std::vector<std::unique_ptr<ProtocolClient>> silent;
  for (int i = 0; i < 5; ++i)
    silent.push_back(std::make_unique<ProtocolClient>(daemon.port(), ProtocolClient::Mode::None));
  for (int wave = 0; wave < 6; ++wave) {
    std::vector<std::thread> flood;
    for (int i = 0; i < 5; ++i) flood.emplace_back(speaker);
    for (auto& t : flood) t.join();
    ProtocolClient(daemon.port(), ProtocolClient::Mode::None).close();
    ProtocolClient(daemon.port(), ProtocolClient::Mode::None).close();
  }
  EXPECT_EQ(200, webGet(daemon.port(), "/status.html", "", seconds(30)).status);
  EXPECT_EQ(30, refusedCount);
  EXPECT_EQ(std::vector<std::string>{}, unexpected);
  for (auto& c : silent) {
    EXPECT_TRUE(refused(c->readReply(seconds(30))));
    EXPECT_TRUE(c->waitForClose(seconds(10)));
  }
  flooding = false;
  for (auto& t : workers) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_GE(rounds.load(), 3 * kMax);
  EXPECT_TRUE(daemon.running());

  // Every refused connection gave its place back: after the admitted ones
  // leave, exactly the maximum is admitted again.
  admitted.clear();
  ASSERT_TRUE(daemon.waitForOutput("Server::~Server", seconds(10)));
  std::vector<std::unique_ptr<ProtocolClient>> again;
  for (int attempt = 0; attempt < 200 && again.size() < kMax; ++attempt) {
    auto c = std::make_unique<ProtocolClient>(daemon.port());
    if (c->greeting().back() == "OK connected")
      again.push_back(std::move(c));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a leaver not yet gone
  }
  ASSERT_EQ(static_cast<size_t>(kMax), again.size());
  ProtocolClient extra(daemon.port());
  EXPECT_TRUE(refused(extra.greeting()));
  EXPECT_EQ("OK ", again.front()->final("noop"));
}

}  // namespace
}  // namespace kelvane::testing
