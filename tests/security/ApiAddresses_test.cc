// Who the job API believes it talks to: the name a request's Host header
// gives for the server (a page of another site that a DNS rebind pointed at
// the server carries its own), and, behind a trusted reverse proxy, the
// client the proxy names, to whom the per-address limits then apply.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/Accounts.h"
#include "testing/ApiClient.h"
#include "testing/Daemon.h"
#include "testing/LoopbackConnect.h"
#include "testing/TempDir.h"
#include "testing/TestCertificate.h"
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
  if (!body.empty())
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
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
      {"burner.test" + p, 200},     {"BURNER.test.", 200},  {"10.9.8.7" + p, 200},
      {"127.0.0.1" + p, 200},       {"localhost" + p, 200}, {"rebound.example" + p, 421},
      {"burner.test.example", 421}, {"10.9.8.6", 421},      {"", 421},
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
  Daemon daemon(
      withConfig({{"trustedProxies", "127.0.0.1 127.0.0.8/30"}, {"maxPendingConnectionsPerPeer", "2"}}));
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

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The README's nginx site block, run as it stands (names, ports and the
// certificate put in) in front of the daemon: pages, the API with a
// browser's Origin, an upload, an event stream, and each client counted by
// the address nginx names.
TEST(ApiAddressesTest, TheReadmesNginxSiteBlockWorksInFrontOfTheServer) {
  const std::string nginx = "/usr/sbin/nginx";
  if (access(nginx.c_str(), X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/install-deps)";
  const std::string readme = readWhole(std::string(KELVANE_SOURCE_DIR) + "/README.md");
  const size_t start = readme.find("```nginx\n");
  ASSERT_NE(start, std::string::npos);
  const size_t end = readme.find("```", start + 9);
  std::string block = readme.substr(start + 9, end - start - 9);

  Daemon daemon(withConfig(
      {{"trustedProxies", "127.0.0.1"}, {"serverNames", "burner.example.org"}, {"waitForCD", "5"}}));
  TempDir dir;
  TestCertificate cert = TestCertificate::make(dir.path(), "proxy", "burner.example.org");
  const int port = Daemon::freePort();
  block = replaced(block, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port) + " ssl;");
  block = replaced(block, "127.0.0.1:12411", "127.0.0.1:" + std::to_string(daemon.port()));
  block = replaced(block, "/etc/ssl/burner/fullchain.pem", cert.certificateFile);
  block = replaced(block, "/etc/ssl/burner/key.pem", cert.keyFile);
  const std::string d = dir.path();
  writeFile(d + "/nginx.conf",
            std::string(geteuid() == 0 ? "user root;\n" : "") + "pid " + d + "/nginx.pid;\nerror_log " + d +
                "/error.log;\nevents {}\nhttp {\n  access_log off;\n" + "  client_body_temp_path " + d +
                "/body;\n  proxy_temp_path " + d + "/proxy;\n" + "  fastcgi_temp_path " + d +
                "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n" + "  scgi_temp_path " + d + "/scgi;\n" +
                block + "}\n");
  std::string out;
  ASSERT_EQ(runCommand({nginx, "-p", d, "-c", d + "/nginx.conf"}, &out), 0) << out;
  pid_t proxy = 0;
  for (int i = 0; i < 50 && proxy <= 0; ++i) {
    proxy = atoi(readWhole(d + "/nginx.pid").c_str());
    if (proxy <= 0) std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(proxy, 0) << readWhole(d + "/error.log");
  struct StopProxy {
    pid_t pid;
    ~StopProxy() {
      kill(pid, SIGTERM);
      for (int i = 0; i < 50 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
    }
  } stop{proxy};

  const std::string base = "https://burner.example.org:" + std::to_string(port);
  const std::string curl =
      "curl -sS --max-time 20 --interface 127.0.0.2 --resolve burner.example.org:" + std::to_string(port) +
      ":127.0.0.1 --cacert " + cert.certificateFile + " -b " + d + "/jar -c " + d + "/jar ";
  auto run = [&](const std::string& args) {
    std::string text;
    runCommand({"/bin/sh", "-c", curl + args}, &text);
    return text;
  };
  EXPECT_EQ(run("-o /dev/null -w '%{http_code}' " + base + "/status.html"), "200");
  EXPECT_NE(run(base + "/api/info").find("\"anonymousUse\":true"), std::string::npos);
  // A browser's log-in: its Origin is the proxy's site.
  EXPECT_NE(run("-H 'Origin: " + base + "' -H 'Content-Type: application/json' -d '{\"anonymous\":true}' " +
                base + "/api/login")
                .find("\"anonymous\":true"),
            std::string::npos);
  EXPECT_NE(run("-H 'Origin: " + base + "' -d '{}' " + base + "/api/sessions").find("\"ok\":true"),
            std::string::npos);
  writeFile(d + "/photo.jpg", std::string(300000, 'p'));
  EXPECT_NE(
      run("-H 'Origin: " + base + "' -T " + d + "/photo.jpg '" + base + "/api/files/photo.jpg?mode=644'")
          .find("\"ok\":true"),
      std::string::npos);
  EXPECT_NE(run(base + "/api/session").find("\"files\":1"), std::string::npos);
  // A job's events come through as they happen.
  ASSERT_NE(run("-H 'Origin: " + base + "' -d '{}' " + base + "/api/burn").find("/api/events"),
            std::string::npos);
  std::string events = run("-N --max-time 4 " + base + "/api/events");
  EXPECT_NE(events.find("event: job"), std::string::npos) << events;
  EXPECT_NE(run("-H 'Origin: " + base + "' -X POST " + base + "/api/cancel").find("cancelling"),
            std::string::npos);
  // The client counted is the one nginx names, not nginx.
  EXPECT_TRUE(daemon.waitForOutput("api: 127.0.0.2 POST /api/login 200")) << daemon.output();
}

}  // namespace
}  // namespace kelvane::testing
