#include "web/TokenTable.h"

#include <gtest/gtest.h>

#include <set>

namespace kelvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(TokenTableTest, TokensAre128RandomBitsInHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string token = newRandomToken();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_TRUE(seen.insert(token).second) << "repeated " << token;
  }
  // Every hex digit shows up at every position over many tokens: no bits
  // are fixed (a counter or a truncated clock would leave some constant).
  for (size_t pos = 0; pos < 32; ++pos) {
    std::set<char> digits;
    for (const std::string& t : seen) digits.insert(t[pos]);
    EXPECT_GE(digits.size(), 10u) << "position " << pos;
  }
}

TEST(TokenTableTest, UseKeepsATokenAliveAndIdlenessEndsIt) {
  TokenTable<int> table(minutes(30));
  const Clock::time_point t0 = Clock::now();
  auto value = std::make_shared<int>(7);
  std::weak_ptr<int> watch = value;
  std::string token = table.add(std::move(value), t0);
  EXPECT_EQ(*table.find(token, t0 + minutes(29)), 7);
  // Used at 29 minutes: still there at 58.
  EXPECT_NE(table.find(token, t0 + minutes(58)), nullptr);
  std::string other = token;
  other.back() = other.back() == '0' ? '1' : '0';
  EXPECT_EQ(table.find(other, t0 + minutes(58)), nullptr);
  // 30 idle minutes: gone, and the value with it.
  EXPECT_EQ(table.find(token, t0 + minutes(88)), nullptr);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(table.size(), 0u);
}

TEST(TokenTableTest, ExpireHandsBackOnlyIdleValues) {
  TokenTable<int> table(seconds(10));
  const Clock::time_point t0 = Clock::now();
  std::string old = table.add(std::make_shared<int>(1), t0);
  std::string fresh = table.add(std::make_shared<int>(2), t0 + seconds(5));
  std::vector<std::shared_ptr<int>> expired = table.expire(t0 + seconds(12));
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(*expired[0], 1);
  EXPECT_EQ(table.find(old, t0 + seconds(12)), nullptr);
  EXPECT_NE(table.find(fresh, t0 + seconds(12)), nullptr);
  // A value still in use is kept, and counts as used from then on.
  std::vector<std::shared_ptr<int>> none =
      table.expire(t0 + seconds(30), [](const int& v) { return v == 2; });
  EXPECT_TRUE(none.empty());
  EXPECT_NE(table.find(fresh, t0 + seconds(39)), nullptr);
  EXPECT_EQ(*table.remove(fresh), 2);
  EXPECT_EQ(table.remove(fresh), nullptr);
}

// A token given a shorter life of its own (an anonymous log-in) ends after
// it, found or swept; one may not live longer than the table allows.
TEST(TokenTableTest, ATokenOfItsOwnShortLifeEndsFirst) {
  TokenTable<int> table(minutes(30));
  const Clock::time_point t0 = Clock::now();
  std::string brief = table.add(std::make_shared<int>(1), t0, minutes(5));
  std::string swept = table.add(std::make_shared<int>(2), t0, minutes(5));
  std::string longer = table.add(std::make_shared<int>(3), t0, minutes(60));
  std::string plain = table.add(std::make_shared<int>(4), t0);
  EXPECT_NE(table.find(brief, t0 + minutes(4)), nullptr);  // used at 4: lives to 9
  EXPECT_EQ(table.find(brief, t0 + minutes(9)), nullptr);
  std::vector<std::shared_ptr<int>> expired = table.expire(t0 + minutes(6));
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(*expired[0], 2);
  EXPECT_NE(table.find(longer, t0 + minutes(29)), nullptr);
  EXPECT_EQ(table.find(longer, t0 + minutes(59)), nullptr);
  EXPECT_NE(table.find(plain, t0 + minutes(29)), nullptr);
}

}  // namespace
}  // namespace kelvane
