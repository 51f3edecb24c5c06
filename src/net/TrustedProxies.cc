#include "net/TrustedProxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdlib>

namespace kelvane {
namespace {

bool parseAddress(const std::string& text, uint32_t* address) {
  struct in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *address = ntohl(a.s_addr);
  return true;
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(at, start);
    parts.push_back(trimmed(text.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

TrustedProxies::TrustedProxies(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const size_t slash = entry.find('/');
    uint32_t address = 0;
    int bits = 32;
    bool ok = parseAddress(entry.substr(0, slash), &address);
    if (ok && slash != std::string::npos) {
      const std::string b = entry.substr(slash + 1);
      ok = !b.empty() && b.size() <= 2 && b.find_first_not_of("0123456789") == std::string::npos;
      bits = ok ? atoi(b.c_str()) : 0;
      ok = ok && bits <= 32;
    }
    if (!ok) {
      rejected_.push_back(entry);
      continue;
    }
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    networks_.push_back({address & mask, mask});
  }
}

bool TrustedProxies::trusts(const std::string& address) const {
  uint32_t a = 0;
  if (!parseAddress(address, &a)) return false;
  for (const Network& n : networks_)
    if ((a & n.mask) == n.address) return true;
  return false;
}

std::string TrustedProxies::addressIn(const std::string& text) {
  std::string t = trimmed(text);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = trimmed(t.substr(1, t.size() - 2));
  t = t.substr(0, t.find(':'));  // "192.0.2.1:4711"
  uint32_t a = 0;
  return parseAddress(t, &a) ? t : "";
}

std::string TrustedProxies::clientOf(const std::string& peer, const std::vector<std::string>& forwarded,
                                     const std::vector<std::string>& forwardedFor) const {
  if (!trusts(peer)) return peer;
  // The chain, first hop first, each as written (unusable ones empty).
  std::vector<std::string> chain;
  if (!forwarded.empty()) {
    for (const std::string& value : forwarded) {
      for (const std::string& element : split(value, ',')) {
        std::string hop;
        for (const std::string& pair : split(element, ';')) {
          const size_t equals = pair.find('=');
          if (equals != std::string::npos && strcasecmp(trimmed(pair.substr(0, equals)).c_str(), "for") == 0)
            hop = addressIn(pair.substr(equals + 1));
        }
        chain.push_back(hop);
      }
    }
  } else {
    for (const std::string& value : forwardedFor)
      for (const std::string& hop : split(value, ',')) chain.push_back(addressIn(hop));
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it->empty()) return peer;  // an obfuscated or broken hop: nobody to believe
    if (!trusts(*it)) return *it;
  }
  return chain.empty() ? peer : chain.front();
}

}  // namespace kelvane
