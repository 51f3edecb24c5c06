/*
 * Compares the exact bytes of answers with expected texts. Most tests pass a response through
 * sent(), which writes it into one end of a socket pair while a thread collects the other end. The
 * expected headers are put together from two shared constants, so a change to the common lines is
 * made in one place. Checks that need no transfer ask the response directly, such as those for
 * content types, refused files and the optional header lines.
 */
#include "web/HTTPResponse.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/Exception.h"
#include "base/Version.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

// Sends the response through a socket pair and returns what the peer got.
std::string sent(HTTPResponse& response, bool headerOnly = false) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  UniqueFd ours(fds[0]), theirs(fds[1]);
  std::string got;
  // The peer must read while the response is being written: an answer larger than the socket's
  // buffer would otherwise block the writer for ever.
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = read(theirs.get(), buf, sizeof buf)) > 0) got.append(buf, n);
  });
  {
    // The block ends the writer's life before its descriptor is closed below.
    PrintWriter out(ours.get());
    if (headerOnly)
      response.sendHeader(out);
    else
      response.send(out);
  }
  // Closing our end makes the peer's read() return 0, which ends the thread's loop. Before this,
  // join() would wait for ever. The thread fills got, so it is looked at only after the join.
  ours.reset();
  reader.join();
  return got;
}

// Made from the same constants as the real line, so a new version number does not break the tests.
const std::string kServerLine = std::string("Server: ") + kProductName + "/" + kVersion + "\r\n";
// Every answer's security headers, without an inline nonce.
const std::string kSecurityLines =
    "Content-Security-Policy: default-src 'self'; img-src * data:; script-src 'self'; "
    "style-src 'self'; base-uri 'self'; frame-ancestors 'self'\r\n"
    "X-Content-Type-Options: nosniff\r\nReferrer-Policy: same-origin\r\n";

// Only the last ending counts and its case matters: "a.html.bak" and "Tessaly.JAR" both get the
// general binary type.
TEST(HTTPResponseTest, ContentTypeByEnding) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.html", "text/html"},
      {"favicon.ico", "image/x-icon"},
      {"Tessaly.jar", "application/x-jar"},
      {"Tessaly.JAR", "application/octet-stream"},
      {"start.jnlp", "application/x-java-jnlp-file"},
      {"a.png", "image/png"},
      {"a.gif", "image/gif"},
      {"A.java", "text/plain"},
      {"readme.txt", "text/plain"},
      {"head", "application/octet-stream"},
      {"a.html.bak", "application/octet-stream"},
      {"burn.js", "text/javascript"},
      {"burn.css", "text/css"},
      {"burn.js.orig", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(HTTPResponse::contentType(c.name), c.type);
  }
}

TEST(HTTPResponseTest, SendsHeaderBodyAndFile) {
  testing::TempDir dir;
  // Longer than two pieces of 4096 bytes, so the copying loop has to go round several times and
  // end with a partly filled piece.
  std::string big(10000, 'j');
  // A byte that is not ASCII, and not valid UTF-8 here, shows that the file passes through
  // unchanged.
  big[0] = '\xff';
  testing::writeFile(dir.file("a.jar"), big);
  HTTPResponse response;
  response.setFile(dir.file("a.jar"));
  std::string expectedHeader = "HTTP/1.0 200 OK\r\n" + kServerLine + "Connection: close\r\n" +
                               kSecurityLines +
                               "Content-Length: 10000\r\n"
                               "Content-Type: application/x-jar\r\n\r\n";
  EXPECT_EQ(sent(response), expectedHeader + big);
  // The number is the file's size alone; the header is not part of it.
  EXPECT_EQ(response.bytesSent(), 10000);

  HTTPResponse page;
  page.setContent("<html>x</html>", "text/html");
  std::string header = "HTTP/1.0 200 OK\r\n" + kServerLine + "Connection: close\r\n" + kSecurityLines +
                       "Content-Length: 14\r\nContent-Type: text/html\r\n\r\n";
  // The header goes out first because the next check needs a response whose send() has not run
  // yet. The same object is then sent in full, which shows that sending the header uses nothing
  // up.
  EXPECT_EQ(sent(page, true), header);  // HEAD: same header, no body
  EXPECT_EQ(page.bytesSent(), 0);
  EXPECT_EQ(sent(page), header + "<html>x</html>");
  EXPECT_EQ(page.bytesSent(), 14);
}

TEST(HTTPResponseTest, ErrorPagesAndRedirect) {
  HTTPResponse notFound = HTTPResponse::notFound();
  // Written out in full instead of taken from errorPage(), so that a change to the page's text is
  // noticed.
  const std::string page404 =
      "<html>\n<head><title>Not Found</title></head>\n<body><h1>Error 404: Not Found</h1></body>\n</html>\n";
  EXPECT_EQ(sent(notFound), "HTTP/1.0 404 Not Found\r\n" + kServerLine + "Connection: close\r\n" +
                                kSecurityLines + "Content-Length: " + std::to_string(page404.size()) +
                                "\r\nContent-Type: text/html\r\n\r\n" + page404);

  HTTPResponse redirect = HTTPResponse::redirect("http://host:12411");
  std::string got = sent(redirect);
  // Searching backwards from position 0 can match only at the very start, which makes this a test
  // for a prefix. It stops at "Server: ", so it fixes the place of the Location line without
  // repeating the rest.
  EXPECT_EQ(got.rfind("HTTP/1.0 301 Moved Permanently\r\nLocation: http://host:12411\r\nServer: ", 0), 0u)
      << got;
  EXPECT_NE(got.find("<h1>Error 301: Moved Permanently</h1>"), std::string::npos);

  // The line must be absent unless setStrictTransport() asked for it.
  EXPECT_EQ(got.find("Strict-Transport-Security"), std::string::npos);

  EXPECT_EQ(HTTPResponse::notImplemented().status(), 501);
  EXPECT_EQ(HTTPResponse::notImplemented().statusText(), "Not Implemented");
  HTTPResponse other;
  other.setStatus(418);
  EXPECT_EQ(other.statusText(), "OK");  // unknown codes keep the text
}

// An API answer keeps the connection (HTTP/1.1) and carries its own header
// lines; a page answer never does.
TEST(HTTPResponseTest, KeepAliveAnswerWithExtraHeaders) {
  HTTPResponse response;
  response.setStatus(429);
  response.setKeepAlive(true);
  response.addHeader("Set-Cookie", "t=1; HttpOnly");
  response.setContent("{}", "application/json");
  // The added header stands between the security lines and Content-Length, and the exact
  // comparison fixes that order.
  EXPECT_EQ(sent(response), "HTTP/1.1 429 Too Many Requests\r\n" + kServerLine +
                                "Connection: keep-alive\r\n" + kSecurityLines +
                                "Set-Cookie: t=1; HttpOnly\r\n"
                                "Content-Length: 2\r\nContent-Type: application/json\r\n\r\n{}");
}

TEST(HTTPResponseTest, RefusesMissingFilesAndNonFiles) {
  testing::TempDir dir;
  // The two paths fail at different steps: the missing file cannot be opened, while the directory
  // opens but is not a regular file. Callers see the same message for both.
  for (const std::string& path : {dir.file("missing.html"), dir.path()}) {
    SCOPED_TRACE(path);
    HTTPResponse response;
    try {
      response.setFile(path);
      // Without this line the test would pass if setFile() accepted the path, since the only
      // comparison is in the handler.
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), "Cannot open " + path);
    }
  }
}

TEST(HTTPResponseTest, InlineNonceAndStrictTransportAreAddedWhenAsked) {
  HTTPResponse page;
  page.setContent("<html>x</html>", "text/html");
  page.setInlineNonce("abc123");
  page.setStrictTransport(true);
  std::string header = page.header();
  // The nonce has to appear in both lists, for scripts and for styles. The semicolons in the
  // expected text show that nothing else follows it in either.
  EXPECT_NE(header.find("script-src 'self' 'nonce-abc123'; style-src 'self' 'nonce-abc123';"),
            std::string::npos)
      << header;
  // The line ends on both sides make sure that this is a whole header line and not part of
  // another.
  EXPECT_NE(header.find("\r\nStrict-Transport-Security: max-age=31536000\r\n"), std::string::npos);
  EXPECT_NE(header.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvane
