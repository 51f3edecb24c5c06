#include "net/TrustedProxies.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(TrustedProxiesTest, BelievesTheChainOnlyFromAProxyAndOnlyUpToTheLastUntrustedHop) {
  TrustedProxies proxies({"10.0.0.1", "192.168.7.0/24", "not-an-address", "10.0.0.2/33"});
  EXPECT_EQ(proxies.rejected(), (std::vector<std::string>{"not-an-address", "10.0.0.2/33"}));
  const struct {
    const char* what;
    std::string peer;
    std::vector<std::string> forwarded, forwardedFor;
    std::string client;
  } kCases[] = {
      {"not from a proxy", "10.0.0.9", {}, {"203.0.113.5"}, "10.0.0.9"},
      {"from the proxy", "10.0.0.1", {}, {"203.0.113.5"}, "203.0.113.5"},
      {"from a proxy network", "192.168.7.44", {}, {"203.0.113.5"}, "203.0.113.5"},
      {"forged start of the chain", "10.0.0.1", {}, {"1.2.3.4, 203.0.113.5"}, "203.0.113.5"},
      {"two proxies", "10.0.0.1", {}, {"203.0.113.5, 192.168.7.3"}, "203.0.113.5"},
      {"several header lines", "10.0.0.1", {}, {"1.2.3.4", "203.0.113.5"}, "203.0.113.5"},
      {"only proxies", "10.0.0.1", {}, {"192.168.7.3"}, "192.168.7.3"},
      {"no header", "10.0.0.1", {}, {}, "10.0.0.1"},
      {"garbage last", "10.0.0.1", {}, {"203.0.113.5, evil"}, "10.0.0.1"},
      {"Forwarded wins", "10.0.0.1", {"for=198.51.100.7;proto=https"}, {"203.0.113.5"}, "198.51.100.7"},
      {"Forwarded quoted with a port", "10.0.0.1", {"for=\"198.51.100.7:4711\""}, {}, "198.51.100.7"},
      {"Forwarded chain", "10.0.0.1", {"for=1.2.3.4, for=198.51.100.7;by=10.0.0.1"}, {}, "198.51.100.7"},
      {"Forwarded hidden", "10.0.0.1", {"for=_hidden"}, {}, "10.0.0.1"},
      {"Forwarded case", "10.0.0.1", {"For=198.51.100.7"}, {}, "198.51.100.7"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(proxies.clientOf(c.peer, c.forwarded, c.forwardedFor), c.client) << c.what;
}

TEST(TrustedProxiesTest, NoneConfiguredBelievesNobody) {
  TrustedProxies none({});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.clientOf("127.0.0.1", {}, {"203.0.113.5"}), "127.0.0.1");
}

}  // namespace
}  // namespace kelvane
