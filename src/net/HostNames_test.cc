/*
 * Checks allows() against a parsed list of configured names, then against the machine's own names,
 * used when the list is empty.
 */
#include "net/HostNames.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(HostNamesTest, AllowsTheConfiguredNamesAndLoopbackOnly) {
  // Mixed case and three kinds of separator also exercise parseList() and the lowering of stored
  // names. The refused cases include near misses, such as an allowed name used as a prefix of a
  // longer one.
  HostNames names(HostNames::parseList("Burner.Example.org, burner;192.168.1.5"));
  const struct {
    const char* host;
    bool allowed;
  } kCases[] = {
      {"burner.example.org", true},
      {"BURNER.example.org.:12411", true},
      {"burner", true},
      {"192.168.1.5:12411", true},
      {"localhost:12411", true},
      {"127.0.0.1", true},
      {"127.1.2.3:80", true},
      {"[::1]:12411", true},
      {"app.localhost", true},
      {" burner ", true},
      {"evil.example.com", false},
      {"burner.example.org.evil.com", false},
      {"192.168.1.6", false},
      {"", false},
      {"[::2]:12411", false},
      {"128.0.0.1", false},
      {"localhostx", false},
      {"[burner", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(names.allows(c.host), c.allowed) << c.host;
}

TEST(HostNamesTest, WithoutConfiguredNamesTheMachinesOwnAreAllowed) {
  HostNames names({});
  // Without this check an empty list would let the loop below pass without testing anything.
  ASSERT_FALSE(names.names().empty());
  for (const std::string& n : HostNames::machineNames()) EXPECT_TRUE(names.allows(n)) << n;
  EXPECT_FALSE(names.allows("rebound.attacker.example"));
}

}  // namespace
}  // namespace kelvane
