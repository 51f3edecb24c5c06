// Temporary sessions (a client's without a login, or without a session
// name) in the running daemon: what a run that ended left behind, and who
// sees them, over the protocol and the API.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/ApiClient.h"
#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

using Lines = std::vector<std::string>;

// Every file named name anywhere in the spool.
int filesNamed(const std::string& spool, const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(spool))
    if (e.path().filename() == name) ++n;
  return n;
}

std::vector<std::string> spoolEntries(const std::string& spool) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(spool)) names.push_back(e.path().filename());
  return names;
}

TEST(TemporarySessionsTest, NextRunRemovesTheLeftoversAndItsClientsNeverReopenThem) {
  Daemon daemon;  // anonymous use on
  {
    ProtocolClient first(daemon.port());
    ASSERT_EQ("OK connected", first.greeting().back()) << daemon.output();
    ASSERT_EQ("OK ", first.final("newSession"));
    first.sendRaw("putFile secret.txt 7 644 0\nsecret\n");
    ASSERT_EQ("OK file stored", first.readReply().back());
    ASSERT_EQ(1, filesNamed(daemon.spoolDir(), "secret.txt"));
    // The daemon stops while the client is still connected: nothing of the
    // connection's end runs.
    daemon.restart();
  }
  ASSERT_TRUE(daemon.waitForOutput("waiting for request..."));
  EXPECT_EQ(0, filesNamed(daemon.spoolDir(), "secret.txt")) << "the earlier run's temporary session is gone";
  EXPECT_EQ(std::vector<std::string>{}, spoolEntries(daemon.spoolDir()));

  // The new run's first client has the number the earlier one had.
  ProtocolClient next(daemon.port());
  ASSERT_EQ("OK connected", next.greeting().back()) << daemon.output();
  EXPECT_EQ((Lines{"HINT files 0", "HINT tracks 0", "OK "}), next.command("openSession"));
  EXPECT_EQ((Lines{"HINT files 0", "HINT tracks 0", "OK "}), next.command("openSession mine"));
  // The earlier client's file is in no session this client can burn.
  EXPECT_EQ(0, filesNamed(daemon.spoolDir(), "secret.txt"));
  Lines listed = next.command("listSessions");
  ASSERT_EQ(2u, listed.size()) << "only its own session";
  EXPECT_EQ(0u, listed[0].find("HINT 0001-")) << listed[0];
}

TEST(TemporarySessionsTest, ClientsWithoutLoginListOnlyTheirOwnSessionOverTheApiAndTheProtocol) {
  Daemon::Options options;  // anonymous use on
  options.config = {{"maxOpenSessions", "4"}};
  Daemon daemon(options);
  ApiClient one(daemon.port()), two(daemon.port());
  ASSERT_EQ(200, one.login("", "").status);
  ASSERT_EQ(200, two.login("", "").status);
  ASSERT_EQ(201, one.post("/api/sessions", "{\"name\": \"photos\"}").status);
  ASSERT_EQ(201, two.post("/api/sessions", "{}").status);
  // A protocol client that calls itself what the API's clients are called.
  ProtocolClient three(daemon.port());
  ASSERT_EQ("OK connected", three.greeting().back()) << daemon.output();
  ASSERT_EQ("OK ", three.final("system web"));
  ASSERT_EQ("OK ", three.final("user noID browser"));
  ASSERT_EQ("OK ", three.final("newSession"));
  ASSERT_EQ(3u, spoolEntries(daemon.spoolDir()).size());

  std::vector<std::string> seen;
  for (ApiClient* api : {&one, &two}) {
    ApiAnswer listed = api->get("/api/sessions");
    ASSERT_EQ(200, listed.status) << listed.body;
    JsonValue sessions = listed.json()["sessions"];
    ASSERT_EQ(1u, sessions.items.size()) << listed.body;
    seen.push_back(sessions.items[0].text);
  }
  EXPECT_NE(seen[0], seen[1]);
  Lines listed = three.command("listSessions");
  ASSERT_EQ(2u, listed.size());
  EXPECT_EQ(std::string::npos, listed[0].find(seen[0]));
  EXPECT_EQ(std::string::npos, listed[0].find(seen[1]));
}

}  // namespace
}  // namespace kelvane::testing
