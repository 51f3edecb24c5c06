/*
 * Checks the redirect of the status port, first as a pure function of host, local address and
 * port, then through a running server on the loopback interface. The socket tests write a
 * configuration naming a free port, start a server on it and send it raw request text. They leave
 * the server running, so directory and configuration are static and the server object is not
 * deleted.
 */
#include "web/StatusServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/UniqueFd.h"
#include "config/Config.h"
#include "testing/Daemon.h"
#include "testing/TempDir.h"
#include "testing/WebClient.h"

namespace kelvane {
namespace {

TEST(StatusServerTest, AddressNamesTheHostTheBrowserAskedFor) {
  struct Case {
    std::string host, local;
    int port;
    std::string expected;
  };
  const Case cases[] = {
      {"cdserver", "10.0.0.1", 12411, "http://cdserver:12411"},
      {"", "10.0.0.1", 8080, "http://10.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(StatusServer::mainAddress(c.host, c.local, c.port), c.expected);
  }
}

TEST(StatusServerTest, RedirectsEveryRequestToTheMainPortOneAfterAnother) {
  // The thread serves until the process ends, so its configuration must too.
  static testing::TempDir dir;
  const int statusPort = testing::Daemon::freePort();
  testing::writeFile(dir.file("config"), "statusPortNo = " + std::to_string(statusPort) + "\n");
  static Config* config = new Config(dir.file("config"));
  // Set before the start, because the server reads the port under the configuration's lock while
  // this test takes none.
  config->item("portNo").activeValue = 4321;
  ASSERT_EQ(config->statusPortNo, statusPort);
  ASSERT_TRUE((new StatusServer(*config))->start());

  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string location;  // empty: no answer expected
  };
  // The Host of the first row carries the status port, which the redirect must replace by 4321.
  // The malformed row gets no answer, seen as status 0, and the row after it shows that the server
  // goes on serving.
  const Case cases[] = {
      {"any path",
       "GET /some/page.html?x=1 HTTP/1.0\r\nHost: cdserver:" + std::to_string(statusPort) + "\r\n\r\n", 301,
       "Location: http://cdserver:4321\r\n"},
      {"no Host", "GET / HTTP/1.0\r\n\r\n", 301, "Location: http://127.0.0.1:4321\r\n"},
      {"malformed", "GET\r\n\r\n", 0, ""},
      {"after the fault", "HEAD /status.html HTTP/1.1\r\nHost: other\r\n\r\n", 301,
       "Location: http://other:4321\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WebAnswer answer = testing::webExchange(statusPort, c.request);
    EXPECT_EQ(answer.status, c.status) << answer.header;
    if (!c.location.empty()) {
      EXPECT_EQ(answer.header.rfind("HTTP/1.0 301 Moved Permanently\r\n", 0), 0u) << answer.header;
      EXPECT_NE((answer.header + "\r\n").find(c.location), std::string::npos) << answer.header;
    }
  }
}

// The port is served one request at a time: a browser that starts a request
// and then stays silent may hold it only for the request wait.
TEST(StatusServerTest, SilentPeerDoesNotBlockTheNextBrowser) {
  static testing::TempDir dir;
  const int statusPort = testing::Daemon::freePort();
  testing::writeFile(dir.file("config"), "statusPortNo = " + std::to_string(statusPort) + "\n");
  static Config* config = new Config(dir.file("config"));
  ASSERT_TRUE((new StatusServer(*config, std::chrono::milliseconds(300)))->start());

  // Served first: wait until the port answers, then start a request that never ends.
  ASSERT_EQ(testing::webExchange(statusPort, "GET / HTTP/1.0\r\n\r\n").status, 301);
  // Has to stay open during the exchange below; closing it would end the server's read, and no
  // silent peer would be left.
  UniqueFd silent(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(statusPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Breaks off inside a header name, without the empty line that ends the header, so the server
  // goes on reading until its 300 ms are over.
  const std::string partial = "GET / HTTP/1.0\r\nHo";
  ASSERT_EQ(write(silent.get(), partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));

  testing::WebAnswer answer = testing::webExchange(statusPort, "GET / HTTP/1.0\r\nHost: next\r\n\r\n");
  EXPECT_EQ(answer.status, 301) << "the silent peer held the port";
}

}  // namespace
}  // namespace kelvane
