// The bash completion of kelvane-burn offers what the program's usage text
// lists: its commands, its options and the choices of an option's value.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "testing/Daemon.h"

namespace kelvane::testing {
namespace {

// The words bash would offer for the command line `words` (the last one
// being completed), one per line.
std::set<std::string> complete(const std::string& words) {
  const std::string script = std::string("PATH='") + KELVANE_BINARY_DIR + "':\"$PATH\"\n" + ". '" +
                             KELVANE_SOURCE_DIR + "/packaging/kelvane-burn.bash-completion'\n" +
                             "COMP_WORDS=(" + words + ")\n" +
                             "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                             "_kelvane_burn\n"
                             "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  std::string out;
  EXPECT_EQ(runCommand({"bash", "--norc", "-c", script}, &out), 0) << out;
  std::set<std::string> offered;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) offered.insert(line);
  return offered;
}

TEST(CompletionTest, OffersCommandsOptionsAndValueChoices) {
  struct Case {
    std::string words;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"kelvane-burn b", {"burn", "blank", "burn-project"}},
      {"kelvane-burn --speed 4 --host h sa", {"save-project"}},
      {"kelvane-burn --verb", {"--verbose"}},
      {"kelvane-burn --progress ''", {"auto", "always", "never"}},
      {"kelvane-burn --name-encoding u", {"unicode"}},
      {"kelvane-burn --host h blank ''", {"fast", "all", "session"}},
      {"kelvane-burn --port 1 copy ''", {}},
      {std::string("kelvane-burn --ca ") + KELVANE_SOURCE_DIR + "/packaging/kelvane-burn.bash-compl",
       {std::string(KELVANE_SOURCE_DIR) + "/packaging/kelvane-burn.bash-completion"}},
      {"kelvane-burn --ca x.pem bl", {"blank"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(complete(c.words), c.expected);
  }
}

TEST(CompletionTest, FollowsTheUsageText) {
  std::string usage;
  runCommand({std::string(KELVANE_BINARY_DIR) + "/kelvane-burn", "--help"}, &usage);
  const auto options = complete("kelvane-burn --");
  const auto commands = complete("kelvane-burn ''");
  EXPECT_GE(commands.size(), 12u);
  for (const auto& command : commands)
    EXPECT_NE(usage.find("\n  " + command + " "), std::string::npos) << command;
  for (const char* option : {"--host", "--medium", "--verify", "--copies", "--machine"})
    EXPECT_TRUE(options.count(option)) << option;
  // The medium kinds are the ones the usage text names after --medium.
  size_t at = usage.find("--medium ");
  ASSERT_NE(at, std::string::npos);
  for (const auto& kind : complete("kelvane-burn --medium ''"))
    EXPECT_NE(usage.substr(at, usage.find('\n', at) - at).find(kind), std::string::npos) << kind;
  EXPECT_FALSE(complete("kelvane-burn --medium ''").empty());
}

}  // namespace
}  // namespace kelvane::testing
