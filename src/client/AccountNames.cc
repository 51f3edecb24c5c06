#include "client/AccountNames.h"

#include <algorithm>
#include <iterator>

namespace kelvane {
namespace {

// Longest address a mail system carries (RFC 5321 path limit).
constexpr size_t kMaxAddress = 254;

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isControlOrBlank(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

bool isUsableDomain(const std::string& domain) {
  if (domain.empty()) return false;
  size_t start = 0;
  while (start <= domain.size()) {
    size_t end = std::min(domain.find('.', start), domain.size());
    if (end == start) return false;  // empty label: "..", a leading or trailing "."
    if (domain[start] == '-' || domain[end - 1] == '-') return false;
    for (size_t i = start; i < end; ++i)
      if (!isAlnum(domain[i]) && domain[i] != '-') return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

const char* accountNameRefusal(const std::string& name) {
  static const char* const kReserved[] = {"CDinfos", "archive",  "bin",      "connects", "lineStr",
                                          "log",     "projects", "sessions", "vlog"};
  if (std::any_of(std::begin(kReserved), std::end(kReserved), [&](const char* r) { return name == r; }) ||
      name.find(".log") != std::string::npos || name.find(".vlog") != std::string::npos)
    return "reserved user name";
  // A line beginning with "#" is a comment to the rewrite of the file: such
  // an account could neither change its password nor be removed again when
  // its mail fails. Blanks and control characters would end up in the
  // password mail and the history files as text of the caller's choice.
  if (name.empty() || name[0] == '#' || name.find_first_of("-:/\\") != std::string::npos ||
      name.find("..") != std::string::npos || std::any_of(name.begin(), name.end(), isControlOrBlank))
    return "invalid user name";
  return nullptr;
}

bool isUsableEMailAddress(const std::string& address) {
  if (address.empty() || address.size() > kMaxAddress) return false;
  const size_t at = address.find('@');
  if (at == std::string::npos || address.find('@', at + 1) != std::string::npos) return false;
  const std::string local = address.substr(0, at);
  if (local.empty() || local[0] == '.' || local[0] == '+' || local[0] == '-') return false;
  for (char c : local)
    if (!isAlnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  return isUsableDomain(address.substr(at + 1));
}

}  // namespace kelvane
