/*
 * Decides whether a Host header value names this machine. The constructor fills names_ from the
 * given list or from machineNames(); allows() reduces the header with nameOf() and accepts a
 * loopback name or an exact match in names_. Both sides pass through normalized(), so letter case
 * and trailing dots do not matter. Names are compared as text, without a lookup per request.
 */
#include "net/HostNames.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace kelvane {
namespace {

std::string lowerCase(std::string text) {
  // tolower() is undefined for negative values other than EOF, which a plain char above 127 may
  // be, hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string normalized(std::string name) {
  name = lowerCase(std::move(name));
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

bool isLoopback(const std::string& name) {
  if (name == "localhost" || name == "::1") return true;
  // Names under "localhost." always mean this machine.
  const std::string suffix = ".localhost";
  // The size must exceed the suffix, so "app.localhost" matches but ".localhost" alone does not.
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    return true;
  struct in_addr v4;
  return inet_pton(AF_INET, name.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

void addUnique(std::vector<std::string>& list, std::string name) {
  name = normalized(std::move(name));
  if (!name.empty() && std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

}  // namespace

HostNames::HostNames(std::vector<std::string> names) {
  if (names.empty()) names = machineNames();
  for (std::string& n : names) addUnique(names_, std::move(n));
}

std::string HostNames::nameOf(const std::string& hostHeader) {
  std::string value = hostHeader;
  const size_t first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  // "[::1]:12411" yields "::1"; without a closing bracket the name is empty, which allows()
  // refuses.
  if (!value.empty() && value[0] == '[') {
    const size_t close = value.find(']');
    return close == std::string::npos ? "" : normalized(value.substr(1, close - 1));
  }
  // A bare IPv6 address (more than one ":") has no port to cut.
  if (std::count(value.begin(), value.end(), ':') > 1) return normalized(value);
  return normalized(value.substr(0, value.find(':')));
}

bool HostNames::allows(const std::string& hostHeader) const {
  const std::string name = nameOf(hostHeader);
  if (name.empty()) return false;
  return isLoopback(name) || std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::vector<std::string> HostNames::machineNames() {
  std::vector<std::string> names;
  char host[256] = "";
  // One byte less than the zeroed array is offered, so the name stays terminated even if cut
  // short.
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
    addUnique(names, host);
    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
      if (found && found->ai_canonname) addUnique(names, found->ai_canonname);
      freeaddrinfo(found);
    }
  }
  struct ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) == 0) {
    for (struct ifaddrs* i = interfaces; i; i = i->ifa_next) {
      // getifaddrs() may list an interface without an address.
      if (!i->ifa_addr) continue;
      char text[INET6_ADDRSTRLEN] = "";
      if (i->ifa_addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                  sizeof text);
      }
      if (text[0]) addUnique(names, text);
    }
    freeifaddrs(interfaces);
  }
  return names;
}

std::vector<std::string> HostNames::parseList(const std::string& text) {
  std::vector<std::string> list;
  std::string word;
  // The added blank ends the last word, so it is stored inside the loop too. Separators in a row
  // give no empty entries: "a, b;;c" becomes a, b, c.
  for (char c : text + " ") {
    if (c == ' ' || c == '\t' || c == ',' || c == ';') {
      if (!word.empty()) list.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return list;
}

}  // namespace kelvane
