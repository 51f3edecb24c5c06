#include "base/Refusal.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace kelvane {
namespace {

// Every code has a name of its own for clients that word it themselves,
// the enumerator without its "k"; the ones with a blank in their text carry
// its value by name.
TEST(RefusalTest, EveryCodeHasItsOwnNameAndValuesGoBesideTheText) {
  std::set<std::string> seen;
  for (int i = 0; i <= static_cast<int>(Refusal::kLastCode); ++i) {
    const std::string name = codeName(static_cast<Refusal::Code>(i));
    SCOPED_TRACE(name);
    ASSERT_FALSE(name.empty()) << i;
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(name[0])));
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
              std::string::npos);
    EXPECT_TRUE(seen.insert(name).second) << "named twice";
  }
  EXPECT_STREQ(codeName(Refusal::Code::kInvalidPassword), "invalidPassword");
  EXPECT_STREQ(codeName(Refusal::Code::kMediumNotEmpty), "mediumNotEmpty");

  const struct {
    Refusal refusal;
    const char* text;
    Refusal::Values values;
  } cases[] = {
      {Refusal::maximumUsers(10), "10 users (the maximum) are already connected", {{"users", "10"}}},
      {Refusal::mailFailed("a@b"), "Sending an eMail to a@b failed.", {{"address", "a@b"}}},
      {Refusal::tooManySessions(5), "too many sessions (at most 5 per user)", {{"perUser", "5"}}},
      {Refusal::inCommand("mkdir"), "in command mkdir", {{"command", "mkdir"}}},
      {Refusal::configurationError("h", 80),
       "server configuration error - see http://h:80/ for details",
       {{"host", "h"}, {"port", "80"}}},
      {Refusal(Refusal::Code::kInvalidPassword), "Invalid password.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.refusal.message(), c.text);
    EXPECT_EQ(c.refusal.values(), c.values);
  }
}

}  // namespace
}  // namespace kelvane
