/*
 * Checks the request helpers of the job API and the text of one server-sent event against literal
 * strings. The cookie and Origin tests push raw request text through the real HTTPRequest parser,
 * so they also depend on how it splits and keeps header lines.
 */
#include "web/ApiRequest.h"

#include <gtest/gtest.h>

#include "testing/TextStream.h"
#include "web/EventStream.h"
#include "web/HTTPRequest.h"

namespace kelvane {
namespace {

using testing::TextStream;

// Each header in the argument brings its own CR LF; the empty line that ends the list is added
// here. The URI has to lie under "/api/", since HTTPRequest reads no headers of a POST to anywhere
// else.
bool allowed(const std::string& headers) {
  TextStream s("POST /api/burn HTTP/1.1\r\n" + headers + "\r\n");
  HTTPRequest request(s.in());
  return api::originAllowed(request);
}

// A page of another site may make the browser send a request with the
// cookie; its Origin names that site and is refused.
TEST(ApiRequestTest, OriginMustNameTheHostAsked) {
  struct Case {
    std::string headers;
    bool allowed;
  } cases[] = {
      {"Host: burner:12411\r\n", true},  // curl: no Origin
      {"Host: burner:12411\r\nOrigin: http://burner:12411\r\n", true},
      {"Host: BURNER:12411\r\nOrigin: http://burner:12411\r\n", true},
      {"Host: burner\r\nOrigin: http://burner\r\n", true},
      {"Host: burner\r\nOrigin: http://burner:80\r\n", true},
      {"Host: burner:12411\r\nOrigin: http://evil.example\r\n", false},
      {"Host: burner:12411\r\nOrigin: http://burner:8080\r\n", false},
      {"Host: burner:12411\r\nOrigin: http://burner.evil.example:12411\r\n", false},
      {"Host: burner:12411\r\nOrigin: null\r\n", false},
      {"Host: burner:443\r\nOrigin: https://burner\r\n", true},
      {"Origin: http://burner:12411\r\n", false},  // no Host to compare with
      {"Host: [::1]:12411\r\nOrigin: http://[::1]:12411\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    EXPECT_EQ(allowed(c.headers), c.allowed);
  }
}

TEST(ApiRequestTest, FindsTheTokenAmongCookies) {
  // The near misses carry one extra letter before or after the name, so a plain substring search
  // would fail here.
  struct Case {
    std::string headers;
    std::string token;
  } cases[] = {
      {"Cookie: klvtoken=abc\r\n", "abc"},
      {"Cookie: a=1; klvtoken=abc; b=2\r\n", "abc"},
      {"Cookie: xklvtoken=abc\r\n", ""},
      {"Cookie: klvtokenx=abc\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    TextStream s("GET /api/session HTTP/1.1\r\n" + c.headers + "\r\n");
    HTTPRequest request(s.in());
    EXPECT_EQ(api::tokenFromCookie(request), c.token);
  }
  EXPECT_EQ(api::tokenCookie("abc"), "klvtoken=abc; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(api::tokenCookie("abc", true), "klvtoken=abc; Path=/; HttpOnly; SameSite=Strict; Secure");
  EXPECT_NE(api::tokenCookie("").find("Max-Age=0"), std::string::npos);
}

TEST(ApiRequestTest, SplitsAndDecodesTheTarget) {
  // Splitting comes before decoding: "a%2Fb.jpg" stays one part and becomes "a/b.jpg".
  std::optional<api::Target> t = api::parseTarget("/api/files/My%20Photos/a%2Fb.jpg?mode=644&mtime=12&x");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, (std::vector<std::string>{"files", "My Photos", "a/b.jpg"}));
  EXPECT_EQ(t->param("mode").value_or(""), "644");
  EXPECT_EQ(t->param("mtime").value_or(""), "12");
  // A parameter without "=" is present with an empty value, so the fallback "?" is not used; "y"
  // is absent and gives nullopt.
  EXPECT_EQ(t->param("x").value_or("?"), "");
  EXPECT_FALSE(t->param("y"));
  EXPECT_FALSE(api::parseTarget("/api/files/a%2"));
  EXPECT_FALSE(api::parseTarget("/api/files/a%zz"));
  EXPECT_FALSE(api::parseTarget("/api/files/a%00b"));
  // Nothing after the prefix means no parts, not one empty part.
  EXPECT_EQ(api::parseTarget("/api/")->path.size(), 0u);
}

TEST(EventStreamTest, OneEventPerBlockWithoutStrayLineEnds) {
  EXPECT_EQ(EventStream::format(3, "stage", "{\"stage\":\"writing\"}"),
            "id: 3\nevent: stage\ndata: {\"stage\":\"writing\"}\n\n");
  // A line end in the data would end the event early and let text pass as
  // a field of its own.
  EXPECT_EQ(EventStream::format(4, "x\ny", "a\nevent: forged"),
            "id: 4\nevent: x y\ndata: a event: forged\n\n");
}

}  // namespace
}  // namespace kelvane
