// TrustedProxies: the reverse proxies in front of the server (IPv4
// addresses or networks, "a.b.c.d" or "a.b.c.d/bits"). Only a request that
// comes from one of them may say, in its "Forwarded" or "X-Forwarded-For"
// header, for whom it comes; everybody else is who the socket says. Made
// once at start; read by every connection thread without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane {

class TrustedProxies {
 public:
  /// entries: the configured words; words that are no address or network
  /// are left out (see rejected()).
  explicit TrustedProxies(const std::vector<std::string>& entries);

  /// True when address (dotted IPv4) is one of the proxies.
  bool trusts(const std::string& address) const;

  /// The client a request comes from: peer itself unless peer is a trusted
  /// proxy; then the last address of the forwarding chain that is not a
  /// trusted proxy, read from the Forwarded values ("for=" of each
  /// element) or, without those, the X-Forwarded-For values (each a comma
  /// list). Proxies append to the chain, so the part before the last
  /// untrusted hop is whatever the client sent and is never believed. A
  /// chain that names no usable address at that place leaves peer.
  std::string clientOf(const std::string& peer, const std::vector<std::string>& forwarded,
                       const std::vector<std::string>& forwardedFor) const;

  bool empty() const { return networks_.empty(); }
  /// The configured words that were no address or network.
  const std::vector<std::string>& rejected() const { return rejected_; }

  /// The dotted IPv4 address in text, without blanks, quotes or a port
  /// (":port"); empty when it holds none.
  static std::string addressIn(const std::string& text);

 private:
  struct Network {
    uint32_t address;
    uint32_t mask;
  };
  std::vector<Network> networks_;
  std::vector<std::string> rejected_;
};

}  // namespace kelvane
