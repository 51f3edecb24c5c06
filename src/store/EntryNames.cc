/*
 * Looks at a client's name one "/"-separated component at a time to refuse "..", or flattens it
 * into a single directory entry.
 */
#include "store/EntryNames.h"

#include "base/Refusal.h"

namespace kelvane {

bool nameIsConfined(const std::string& name) {
  size_t pos = 0;
  // The <= keeps an empty last component legal: for "a/" pos reaches 2, the size, and the search
  // ends there.
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    size_t end = slash == std::string::npos ? name.size() : slash;
    if (name.compare(pos, end - pos, "..") == 0) return false;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return true;
}

void checkName(const std::string& name) {
  if (!nameIsConfined(name)) throw Refusal(Refusal::Code::kNameLeavesSession);
}

std::string pathComponent(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (c == '/') c = '_';
  if (out.empty()) return "_";
  if (out == "." || out == "..") return std::string(out.size(), '_');
  return out;
}

}  // namespace kelvane
