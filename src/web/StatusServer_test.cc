#include "web/StatusServer.h"

#include <gtest/gtest.h>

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
  config->item("portNo").activeValue = 4321;
  ASSERT_EQ(config->statusPortNo, statusPort);
  ASSERT_TRUE((new StatusServer(*config))->start());

  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string location;  // empty: no answer expected
  };
  const Case cases[] = {
      {"any path", "GET /some/page.html?x=1 HTTP/1.0\r\nHost: cdserver:" +
                       std::to_string(statusPort) + "\r\n\r\n",
       301, "Location: http://cdserver:4321\r\n"},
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

}  // namespace
}  // namespace kelvane
