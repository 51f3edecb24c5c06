/*
 * Feeds literal request texts through a TextStream and checks what HTTPRequest and AcceptLanguage
 * make of them. The token reader is tested first, since the parsing results further down follow
 * from where it splits words. Then come whole requests: those that parse, those that fail with a
 * named missing part, and those of which just the method is read. The last groups cover the limits
 * on kept headers and the ordered language list. Most tests are tables whose rows run under
 * SCOPED_TRACE, so a failure names its input.
 */
#include "web/HTTPRequest.h"

#include <gtest/gtest.h>

#include "base/Exception.h"
#include "testing/TextStream.h"

namespace kelvane {
namespace {

using testing::TextStream;

// Words are put in brackets so that a wrong split shows in the compared string. END carries the
// text that was still unfinished when the stream ended.
std::string describe(const HTTPRequest::Token& t) {
  switch (t.kind) {
    case HTTPRequest::Token::kEnd:
      return "END(" + t.text + ")";
    case HTTPRequest::Token::kEndOfLine:
      return "EOL";
    case HTTPRequest::Token::kWord:
      return "<" + t.text + ">";
  }
  return "?";
}

// Joins the tokens up to and including the first kEnd. The cap of 100 turns a reader that keeps
// returning tokens without reaching the end into a failed comparison instead of an endless loop.
std::string allTokens(const std::string& text, size_t bufferSize = 4096) {
  TextStream s(text, bufferSize);
  std::string out;
  for (int i = 0; i < 100; ++i) {
    HTTPRequest::Token t = HTTPRequest::nextToken(s.in());
    out += describe(t);
    if (t.kind == HTTPRequest::Token::kEnd) break;
  }
  return out;
}

// CR, LF and CR LF each count as one line end, so "\r\r\n\n" gives three. A colon or comma is a
// word of its own, while ";" and "=" stay inside words. A word is complete only when another byte
// follows it: in "c\r\nd" the final d comes back as END(d). Words are cut at 1024 bytes, so 1030
// letters give one of 1024 and one of 6.
TEST(HTTPRequestTest, Tokens) {
  struct Case {
    std::string text;
    std::string tokens;
  } cases[] = {
      {"", "END()"},
      {"GET / HTTP/1.0\r\n", "<GET></><HTTP/1.0>EOLEND()"},
      {"a\rb\nc\r\nd", "<a>EOL<b>EOL<c>EOLEND(d)"},
      {"\r\r\n\n", "EOLEOLEOLEND()"},
      {"Host:name:80,x", "<Host><:><name><:><80><,>END(x)"},
      {" \t\x01 word\t", "<word>END()"},
      {"a;q=0.5,\xff\x80 ", "<a;q=0.5><,><\xff\x80>END()"},
      {std::string(1030, 'w') + " ", "<" + std::string(1024, 'w') + "><wwwwww>END()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(allTokens(c.text), c.tokens);
    // The look-ahead must also work when every byte needs a refill.
    EXPECT_EQ(allTokens(c.text, 1), c.tokens);
  }
}

// Several errors follow from the token rules. In "GET /a,b HTTP/1.0" the URI is "/a" and the comma
// takes the place of the protocol, so "b" stands where the line end should be. The URI of 1101
// bytes is cut at 1024, and its remaining 77 bytes are taken for the protocol in the same way.
// Header names match in any case, and the last Host wins.
TEST(HTTPRequestTest, ParsesRequestsOrNamesWhatIsMissing) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    std::string method = "", uri = "", protocol = "", host = "";
  } cases[] = {
      {"GET /status.html HTTP/1.0\r\nHost: example.org:12411\r\nUser-Agent: x y z\r\n\r\n", "", "GET",
       "/status.html", "HTTP/1.0", "example.org"},
      {"get / HTTP/1.1\n\n", "", "get", "/", "HTTP/1.1", ""},
      {"HEAD /a HTTP/1.0\rHost: h\r\r", "", "HEAD", "/a", "HTTP/1.0", "h"},
      {"GET / HTTP/1.0\r\nHost: first\r\nHOST: second\r\n\r\n", "", "GET", "/", "HTTP/1.0", "second"},
      {"GET / HTTP/1.0\r\nX-Empty:\r\nHost: h\r\n\r\n", "", "GET", "/", "HTTP/1.0", "h"},
      // The peer closes inside a header value: the request is kept as read.
      {"GET / HTTP/1.0\r\nHost: h more", "", "GET", "/", "HTTP/1.0", "h"},
      // Other methods: only the method is read.
      {"POST /form HTTP/1.0\r\nbroken header\r\n", "", "POST", "", "", ""},
      {"KLVP\r\n", "", "KLVP", "", "", ""},
      {"", "method expected"},
      {"\r\nGET / HTTP/1.0\r\n\r\n", "method expected"},
      {"GET\r\n", "URI expected"},
      {"GET /\r\n", "protocol expected"},
      {"GET / HTTP/1.0", "protocol expected"},  // the stream ends inside the word
      {"GET / HTTP/1.0 ", "EOL expected"},
      {"GET /a,b HTTP/1.0\r\n\r\n", "EOL expected"},
      {"GET /a:b HTTP/1.0\r\n\r\n", "EOL expected"},
      {"GET /" + std::string(1100, 'u') + " HTTP/1.0\r\n\r\n", "EOL expected"},
      {"GET / HTTP/1.0\r\nHost example\r\n\r\n", ": expected"},
      {"GET / HTTP/1.0\r\nHost: h\r\n", ": expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    TextStream s(c.text);
    try {
      HTTPRequest request(s.in());
      // Reached only when the constructor did not throw, so a row that expects an error fails here
      // if its text parses.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(request.method(), c.method);
      EXPECT_EQ(request.uri(), c.uri);
      EXPECT_EQ(request.protocol(), c.protocol);
      EXPECT_EQ(request.host(), c.host);
    } catch (const Exception& e) {
      // A row that should parse has an empty error, so an unexpected exception fails here and
      // shows its message.
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

TEST(HTTPRequestTest, LeavesTheRestOfAnotherMethodUnread) {
  TextStream s("KLVP\r\nclient x\r\n");
  HTTPRequest request(s.in());
  EXPECT_FALSE(request.isGetOrHead());
  // The line end after the method is still in the stream: the reader stops at the byte that ends
  // the word without taking it. Whoever handles the connection next finds everything from there
  // on.
  EXPECT_EQ(s.in().read(), '\r');
}

// The API's requests are read whole, whatever their method; their header
// values come back as sent (an Origin with its ":" and port), and the body
// stays in the stream for the handler.
TEST(HTTPRequestTest, ReadsAnApiRequestWithItsHeadersAndLeavesTheBody) {
  TextStream s(
      "PUT /api/files/a%20b HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
      "Origin: http://127.0.0.1:8080\r\nCookie: klvtoken=00ff; other=x y\r\n"
      "Content-Length: 5\r\n\r\nhello");
  HTTPRequest request(s.in());
  EXPECT_TRUE(request.isApi());
  EXPECT_EQ(request.method(), "PUT");
  EXPECT_EQ(request.uri(), "/api/files/a%20b");
  EXPECT_EQ(request.header("origin").value_or(""), "http://127.0.0.1:8080");
  EXPECT_EQ(request.header("HOST").value_or(""), "127.0.0.1:8080");
  EXPECT_EQ(request.header("Cookie").value_or(""), "klvtoken=00ff; other=x y");
  // A header that was not sent gives an empty optional, which differs from one sent with an empty
  // value.
  EXPECT_FALSE(request.header("Referer"));
  EXPECT_EQ(request.contentLength(), 5);
  EXPECT_TRUE(request.wantsKeepAlive());
  // The first byte of "hello" comes next, so the whole empty line, including its LF, has been
  // consumed and nothing of the body.
  EXPECT_EQ(s.in().read(), 'h');
}

// A length of -1 means that no Content-Length was sent, and -2 that it cannot be used: trailing
// letters, a sign, a number too large, or two lines that disagree. Two equal lines count as one.
TEST(HTTPRequestTest, ContentLengthAndKeepAliveCases) {
  struct Case {
    std::string headers;
    int64_t length;
    bool keepAlive;
  } cases[] = {
      {"", -1, true},
      {"Content-Length: 0\r\n", 0, true},
      {"Content-Length: 12x\r\n", -2, true},
      {"Content-Length: -3\r\n", -2, true},
      {"Content-Length: 99999999999999999999999\r\n", -2, true},
      {"Content-Length: 4\r\nContent-Length: 5\r\n", -2, true},
      {"Content-Length: 4\r\nContent-Length: 4\r\n", 4, true},
      {"Connection: close\r\n", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    TextStream s("POST /api/x HTTP/1.1\r\n" + c.headers + "\r\n");
    HTTPRequest request(s.in());
    EXPECT_EQ(request.contentLength(), c.length);
    EXPECT_EQ(request.wantsKeepAlive(), c.keepAlive);
  }
  // Without a Connection header the protocol version decides: HTTP/1.1 keeps the connection,
  // HTTP/1.0 does not.
  TextStream old("GET /api/x HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(HTTPRequest(old.in()).wantsKeepAlive());
}

TEST(HTTPRequestTest, KeepsABoundedNumberOfHeaders) {
  std::string many;
  // The "<=" makes one header more than the limit allows.
  for (size_t i = 0; i <= HTTPRequest::kMaxKeptHeaders; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  TextStream s("GET /api/x HTTP/1.1\r\n" + many + "\r\n");
  HTTPRequest request(s.in());
  EXPECT_TRUE(request.headersTooLarge());
  // This exceeds the byte limit with just two headers: the Cookie value alone is
  // kMaxKeptHeaderBytes long, and the 1020 bytes after "X: " come on top.
  TextStream big("GET /api/x HTTP/1.1\r\nX: " + std::string(1000, 'a') + std::string(20, ' ') +
                 "\r\nCookie: " + std::string(HTTPRequest::kMaxKeptHeaderBytes, 'c') + "\r\n\r\n");
  EXPECT_TRUE(HTTPRequest(big.in()).headersTooLarge());
  TextStream few("GET /api/x HTTP/1.1\r\nX: 1\r\n\r\n");
  EXPECT_FALSE(HTTPRequest(few.in()).headersTooLarge());
}

// Lists the entries in their stored order, so comparing the string checks the order as well as the
// values.
std::string languagesOf(const AcceptLanguage& list) {
  std::string out;
  for (const auto& e : list.entries()) {
    if (!out.empty()) out += " ";
    out += e.suffix() + ":" + std::to_string(e.quality);
  }
  return out;
}

// Equal qualities keep the order of the header, and several header lines form one list: "de", then
// "en;q=0.9,it" gives de, it, en, because "it" at 100 moves ahead of "en" at 90. A quality of 0
// stays in the list.
TEST(AcceptLanguageTest, OrdersTheHeaderByQuality) {
  struct Case {
    std::string headers;  // header lines
    std::string expected;
  } cases[] = {
      {"Accept-Language: de-at, en;q=0.5, fr;q=0.8", "de_AT:100 fr:80 en:50"},
      {"Accept-Language: *", ""},
      {"Accept-Language: en;q=0, de", "de:100 en:0"},
      {"Accept-Language: fr, de, en", "fr:100 de:100 en:100"},
      {"accept-language: EN-us,fr_ca;q=0.5", "en_US:100 fr_CA:50"},
      {"Accept-Language: de\r\nAccept-Language: en;q=0.9,it", "de:100 it:100 en:90"},
      {"X-Other: de, en", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    TextStream s("GET / HTTP/1.0\r\n" + c.headers + "\r\n\r\n");
    HTTPRequest request(s.in());
    EXPECT_EQ(languagesOf(request.languages()), c.expected);
  }
}

// Qualities are kept in hundredths and cut, not rounded: 0.755 becomes 75. A region of one letter
// is dropped and its language kept, but a region with a digit makes the whole word ignored.
TEST(AcceptLanguageTest, ReadsWordsAndQualities) {
  struct Case {
    const char* word;
    const char* expected;  // empty: ignored
  } cases[] = {
      {"xx;q=0.75", "xx:75"},
      {"xx;q=0.05", "xx:5"},
      {"xx;q=0", "xx:0"},
      {"xx;q=0.0", "xx:0"},
      {"xx;q=1", "xx:100"},
      {"xx;q=1.0", "xx:100"},
      {"xx;q=0.755", "xx:75"},
      {"xx;q=.5", "xx:50"},
      {"de-CH;q=0.3", "de_CH:30"},
      {"de-a", "de:100"},
      {"de-1x", ""},
      {"e", ""},
      {"e1", ""},
      {"*", ""},
      {"DE", "de:100"},
      {"fr;", "fr:100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    AcceptLanguage list;
    list.add(c.word);
    EXPECT_EQ(languagesOf(list), c.expected);
  }
}

TEST(AcceptLanguageTest, KeepsAtMostTwentyLanguages) {
  AcceptLanguage list;
  for (char c = 'a'; c <= 'u'; ++c) list.add(std::string(2, c));  // 21 words
  // An assertion that stops the test, because back() and front() below need a list that is not
  // empty.
  ASSERT_EQ(list.count(), 20u);
  // The twentieth word is "tt", so it was the twenty-first, "uu", that found no room.
  EXPECT_EQ(list.entries().back().language, "tt");
  list.add("zz;q=1");  // not even a better one gets in
  EXPECT_EQ(list.entries().front().language, "aa");
}

}  // namespace
}  // namespace kelvane
