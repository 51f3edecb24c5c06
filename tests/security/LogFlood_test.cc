// How much log one connection can make the daemon write, with anonymous use
// on (the default), where nobody needs to log in: refused commands whose
// long, varied arguments are echoed in the log.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"

namespace kelvane::testing {
namespace {

size_t longestLine(const std::string& text) {
  std::istringstream in(text);
  size_t longest = 0;
  for (std::string line; std::getline(in, line);) longest = std::max(longest, line.size());
  return longest;
}

TEST(LogFloodTest, ConnectionWithoutLoginGetsAnAllowanceOfShortLogLinesThatComesBackSlowly) {
  Daemon daemon;  // anonymous use on
  ProtocolClient client(daemon.port());
  ASSERT_EQ("OK connected", client.greeting().back()) << daemon.output();
  ASSERT_EQ("OK ", client.final("newSession"));
  const size_t before = daemon.output().size();

  // Each refusal quotes its 900-character argument; no two lines alike.
  const std::string filler(900, 'x');
  std::string burst;
  constexpr int kLines = 3000;
  for (int i = 0; i < kLines; ++i) burst += "linkFile " + std::to_string(i) + filler + " target\n";
  client.sendRaw(burst);
  std::vector<std::string> last;
  for (int i = 0; i < kLines; ++i) last = client.readReply(std::chrono::seconds(20));
  EXPECT_EQ(0u, last.back().find("ERR File 2999x")) << last.back();
  EXPECT_NE(std::string::npos, last.back().find(" does not exist on the server")) << "the reply is whole";

  const std::string grown = daemon.output().substr(before);
  // Some 5 MB without a limit (each line twice: the command and its refusal).
  EXPECT_LT(grown.size(), 64000u);
  EXPECT_LT(longestLine(grown), 600u) << "the echoed arguments are cut short";
  EXPECT_NE(std::string::npos, grown.find("no more logged for a while"));

  // The allowance grows back with time: lines are logged again, with the
  // count of those that were not.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ("OK ", client.final("noop"));
  EXPECT_TRUE(daemon.waitForOutput("lines not logged", std::chrono::seconds(5)));
}

}  // namespace
}  // namespace kelvane::testing
