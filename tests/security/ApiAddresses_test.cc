// Who the job API believes it talks to: the name a request's Host header
// gives for the server (a page of another site that a DNS rebind pointed at
// the server carries its own), and, behind a trusted reverse proxy, the
// client the proxy names, to whom the per-address limits then apply.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/Accounts.h"
#include "testing/ApiClient.h"
#include "testing/Daemon.h"
#include "testing/LoopbackConnect.h"
#include "testing/TempDir.h"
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

/// A client behind the proxy at source: the proxy names it in
/// X-Forwarded-For (after whatever the client itself sent).
std::unique_ptr<ApiClient> behindProxy(int port, const std::string& source, const std::string& chain) {
  auto api = std::make_unique<ApiClient>(port);
  api->setSource(source);
  api->setHeaders("X-Forwarded-For: " + chain + "\r\n");
  return api;
}

// Behind a trusted proxy each client is limited as if it came itself: the
// log-in throttle, the log-ins that hold nothing, and what the log shows.
// From anyone else the header is not believed.
TEST(ApiAddressesTest, BehindATrustedProxyTheLimitsApplyPerRealClient) {
  Daemon daemon(withConfig({{"trustedProxies", "127.0.0.1 127.0.0.8/30"}, {"maxPendingConnectionsPerPeer", "2"}}));
  writeFile(daemon.configDir() + "/accounts", "anna:" + Accounts::hashPassword("pw") + ":a@example.org\n");
  const int port = daemon.port();
  // Five failed log-ins of one client behind the proxy.
  auto guesser = behindProxy(port, "127.0.0.1", "203.0.113.5");
  for (int i = 0; i < 5; ++i) {
    ApiAnswer a = guesser->login("nobody", "guess");
    EXPECT_EQ(a.status, 401) << i << a.body;
  }
  EXPECT_EQ(guesser->login("nobody", "guess").status, 429);
  // Another client of the same proxy (of a second proxy of the network,
  // and one that forges the start of the chain) is not slowed down.
  EXPECT_EQ(behindProxy(port, "127.0.0.1", "203.0.113.6")->login("nobody", "guess").status, 401);
  EXPECT_EQ(behindProxy(port, "127.0.0.9", "203.0.113.7")->login("nobody", "guess").status, 401);
  EXPECT_EQ(behindProxy(port, "127.0.0.1", "203.0.113.8, 203.0.113.5")->login("nobody", "guess").status, 429);
  EXPECT_TRUE(daemon.waitForOutput("api: 203.0.113.5 POST /api/login 429"));
  // Log-ins that hold nothing: two per client, whichever proxy carries them.
  auto first = behindProxy(port, "127.0.0.1", "198.51.100.1");
  auto second = behindProxy(port, "127.0.0.9", "198.51.100.1");
  auto third = behindProxy(port, "127.0.0.1", "198.51.100.1");
  EXPECT_EQ(first->login("", "").status, 200);
  EXPECT_EQ(second->login("", "").status, 200);
  EXPECT_EQ(third->login("", "").status, 429);
  EXPECT_EQ(behindProxy(port, "127.0.0.1", "198.51.100.2")->login("", "").status, 200);
  // The proxy carries every client's connections: it is not held to one
  // address's share of those still in their start, while others are.
  std::vector<UniqueFd> starting;
  for (int i = 0; i < 3; ++i) starting.push_back(connectToLoopback(port, "127.0.0.1"));
  for (int i = 0; i < 3; ++i) starting.push_back(connectToLoopback(port, "127.0.0.3"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(behindProxy(port, "127.0.0.1", "198.51.100.3")->get("/api/info").status, 200);
  EXPECT_EQ(behindProxy(port, "127.0.0.3", "198.51.100.3")->get("/api/info").status, 503);

  // An untrusted peer's header is its own text: all its requests are its own.
  auto liar = behindProxy(port, "127.0.0.2", "192.0.2.1");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(liar->login("nobody", "guess").status, 401) << i;
  EXPECT_EQ(behindProxy(port, "127.0.0.2", "192.0.2.2")->login("nobody", "guess").status, 429);
  EXPECT_TRUE(daemon.waitForOutput("api: 127.0.0.2 POST /api/login 429"));
}

}  // namespace
}  // namespace kelvane::testing
