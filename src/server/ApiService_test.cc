/*
 * Checks the two translations of a refusal, into protocol text and into an HTTP status, without
 * starting a service, since httpStatus is static. One test walks the whole range of codes and asks
 * for general rules, the other pins exact words and numbers for chosen refusals, some of them
 * built with a value in their text.
 */
#include "server/ApiService.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/Refusal.h"

namespace kelvane {
namespace {

// Every refusal a client can get has its protocol text and an HTTP status
// of a refusal (4xx, or 5xx where the server is the one that cannot).
TEST(ApiServiceTest, EveryRefusalHasItsTextAndAStatus) {
  std::set<std::string> texts;
  // The walk relies on codes being contiguous from 0 and on kLastCode naming the last one; a code
  // beyond it would go unchecked here.
  for (int i = 0; i <= static_cast<int>(Refusal::kLastCode); ++i) {
    const auto code = static_cast<Refusal::Code>(i);
    SCOPED_TRACE(i);
    const std::string text = protocolText(code);
    EXPECT_FALSE(text.empty());
    // The set outlives the loop, so insert reports false as soon as a later code repeats an
    // earlier code's text.
    EXPECT_TRUE(texts.insert(text).second) << "two codes share \"" << text << "\"";
    const int status = ApiService::httpStatus(code);
    EXPECT_GE(status, 400);
    EXPECT_LT(status, 600);
    EXPECT_NE(status, 500) << "500 is for what nobody refused";
  }
}

TEST(ApiServiceTest, RefusalsCarryTheProtocolsWordsAndTheirStatus) {
  struct Case {
    Refusal refusal;
    const char* text;
    int status;
  } cases[] = {
      {Refusal(Refusal::Code::kSessionTooBig), "session to big", 413},
      {Refusal(Refusal::Code::kAnonymousUseNotPermitted), "Anonymous use is not permitted.", 403},
      {Refusal(Refusal::Code::kInvalidPassword), "Invalid password.", 401},
      {Refusal(Refusal::Code::kNameInUse), "ID already in use.", 409},
      {Refusal::maximumUsers(10), "10 users (the maximum) are already connected", 503},
      {Refusal::mailFailed("al@example.org"), "Sending an eMail to al@example.org failed.", 502},
      {Refusal::tooManySessions(100), "too many sessions (at most 100 per user)", 400},
      {Refusal::inCommand("getSessionInfo"), "in command getSessionInfo", 400},
      {Refusal::configurationError("burner", 12411),
       "server configuration error - see http://burner:12411/ for details", 503},
  };
  // Both comparisons are exact: maximumUsers(10) must put its 10 into the text and still map to
  // 503.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.refusal.message(), c.text);
    EXPECT_EQ(ApiService::httpStatus(c.refusal.code()), c.status);
  }
}

}  // namespace
}  // namespace kelvane
