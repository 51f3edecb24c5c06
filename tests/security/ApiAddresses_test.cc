// Who the job API believes it talks to: the name a request's Host header
// gives for the server (a page of another site that a DNS rebind pointed at
// the server carries its own), and, behind a trusted reverse proxy, the
// client the proxy names, to whom the per-address limits then apply.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/ApiClient.h"
#include "testing/Daemon.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

Daemon::Options withConfig(std::map<std::string, std::string> config) {
  Daemon::Options options;
  options.config = std::move(config);
  return options;
}

std::string apiRequest(const std::string& method, const std::string& uri, const std::string& host,
                       const std::string& body = "", const std::string& headers = "") {
  std::string text = method + " " + uri + " HTTP/1.1\r\n";
  if (!host.empty()) text += "Host: " + host + "\r\n";
  text += headers + "Connection: close\r\n";
  if (!body.empty()) text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

TEST(ApiAddressesTest, OnlyTheServersOwnNamesAndLoopbackReachTheApi) {
  Daemon daemon(withConfig({{"serverNames", "burner.test, 10.9.8.7"}}));
  const int port = daemon.port();
  const std::string p = ":" + std::to_string(port);
  const struct {
    std::string host;
    int status;
  } kCases[] = {
      {"burner.test" + p, 200}, {"BURNER.test.", 200},     {"10.9.8.7" + p, 200},
      {"127.0.0.1" + p, 200},   {"localhost" + p, 200},    {"rebound.example" + p, 421},
      {"burner.test.example", 421}, {"10.9.8.6", 421},     {"", 421},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("Host: " + c.host);
    WebAnswer info = webExchange(port, apiRequest("GET", "/api/info", c.host));
    EXPECT_EQ(info.status, c.status) << info.body;
    // A log-in from a rebound page gets no token, and the refusal says why.
    WebAnswer login = webExchange(port, apiRequest("POST", "/api/login", c.host, "{\"anonymous\":true}"));
    EXPECT_EQ(login.status, c.status) << login.body;
    if (c.status == 421) {
      EXPECT_EQ(login.header.find("klvtoken"), std::string::npos);
      EXPECT_NE(login.body.find("does not answer to the name"), std::string::npos) << login.body;
    }
  }
  // Pages are not the API: the status page is served whatever the name.
  EXPECT_EQ(webExchange(port, apiRequest("GET", "/status.html", "rebound.example")).status, 200);
}

TEST(ApiAddressesTest, WithoutServerNamesTheMachinesOwnNameIsAccepted) {
  Daemon daemon;
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const int port = daemon.port();
  EXPECT_EQ(webExchange(port, apiRequest("GET", "/api/info", host)).status, 200);
  EXPECT_EQ(webExchange(port, apiRequest("GET", "/api/info", "rebound.example")).status, 421);
}

}  // namespace
}  // namespace kelvane::testing
