/*
 * Sends canned requests through a pipe and checks that skipping them takes exactly the request,
 * leaving the bytes behind it for the protocol. The cases cover bare and full request lines, both
 * line endings, and input that stops before the empty line.
 */
#include "server/ProtocolRequest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/UniqueFd.h"
#include "net/InputStream.h"
#include "web/HTTPRequest.h"

namespace kelvane {
namespace {

TEST(ProtocolRequestTest, KlvpRequestIsSkippedUpToTheProtocol) {
  struct Case {
    const char* input;
    const char* rest;  // what the protocol then reads
  } cases[] = {
      {"KLVP / HTTP/1.0\r\n\r\nclient x\n", "client x\n"},
      {"KLVP / HTTP/1.0\r\nHost: a:1\r\nX-Y: z\r\n\r\nnoop\n", "noop\n"},
      {"KLVP\r\nnoop\n", "noop\n"},
      {"KLVP\nnoop\n", "noop\n"},
      {"KLVP / HTTP/1.0\n\nnoop\n", "noop\n"},
      {"KLVP / HTTP/1.0\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    UniqueFd readEnd(fds[0]);
    {
      // Closed at the end of this block, so the reads below meet the end of input instead of
      // blocking.
      UniqueFd writeEnd(fds[1]);
      std::string input = c.input;
      ASSERT_EQ(static_cast<ssize_t>(input.size()), write(writeEnd.get(), input.data(), input.size()));
    }
    InputStream in(readEnd.get(), 4096);
    HTTPRequest request(in);
    ASSERT_EQ("KLVP", request.method());
    // The result is not looked at, as it differs by case: false for the last input, whose headers
    // never end.
    skipRestOfKlvpRequest(in);
    std::string rest;
    for (int b; (b = in.read()) >= 0;) rest += static_cast<char>(b);
    EXPECT_EQ(c.rest, rest);
  }
}

}  // namespace
}  // namespace kelvane
