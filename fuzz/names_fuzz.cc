// The checks on names and addresses that clients choose: account names and
// e-mail addresses of "newAccount" (which reach the accounts file and the
// mail program), session directory names (which must stay one entry each,
// unique per owner and session, and unchanged where they fit the old form),
// history fields and the WAV format check of audio uploads. The input is an
// owner or name, a line feed, and an address or session name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/AccountNames.h"
#include "client/History.h"
#include "store/StoreHelpers.h"
#include "store/WAVToWAV.h"

using namespace kelvane;

namespace {

bool isControlOrBlank(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

// The form session directories had before names grew beyond 64 characters.
std::string oldDirName(const std::string& owner, const std::string& name) {
  auto mapped = [](char c) { return c == '/' || c == '-' ? '_' : c; };
  std::string dir;
  for (size_t i = 0; i < owner.size() && dir.size() < 63; ++i) dir += mapped(owner[i]);
  dir += '-';
  for (size_t i = 0; i < name.size() && dir.size() < 64; ++i) dir += mapped(name[i]);
  return dir;
}

void checkSessionDir(const std::string& owner, const std::string& name) {
  const std::optional<std::string> dir = sessionDirName(owner, name);
  const std::string prefix = sessionDirPrefix(owner);
  const bool fitsOldForm = owner.size() <= 63 && owner.size() + 1 + name.size() <= 64;
  if (fitsOldForm && dir != oldDirName(owner, name)) abort();  // stored sessions are found
  if (!dir) {
    if (prefix.size() + name.size() <= 255) abort();
    return;
  }
  if (dir->size() > 255 || dir->find('/') != std::string::npos) abort();
  if (dir->compare(0, prefix.size(), prefix) != 0) abort();  // listed with its owner
  if (dir->find('-') != prefix.size() - 1) abort();          // one separator
  if (!fitsOldForm && dir->size() <= 64) abort();            // never meets an old name
  // Another owner or another session never shares it.
  const std::optional<std::string> otherOwner = sessionDirName(owner + "x", name);
  const std::optional<std::string> otherName = sessionDirName(owner, name + "x");
  if ((otherOwner && *otherOwner == *dir) || (otherName && *otherName == *dir)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string first = input.substr(0, nl);
  const std::string second = nl == std::string::npos ? std::string() : input.substr(nl + 1);

  if (accountNameRefusal(first) == nullptr) {
    if (first.empty() || first[0] == '#' || first.find_first_of("-:/\\") != std::string::npos ||
        first.find("..") != std::string::npos || first.find(".log") != std::string::npos)
      abort();
    for (char c : first)
      if (isControlOrBlank(c)) abort();
  }
  if (isUsableEMailAddress(second)) {
    // Nothing a mail program could read as an option, a second recipient,
    // a header line, a file or a pipe.
    if (second.size() > 254 || second[0] == '-' || second.find('@') != second.rfind('@') ||
        second.find('@') == std::string::npos || second.find_first_of("|/\\,;<>\"'") != std::string::npos)
      abort();
    for (char c : second)
      if (isControlOrBlank(c)) abort();
  }
  for (const std::string& text : {first, second})
    for (char c : History::field(text))
      if (isControlOrBlank(c)) abort();

  checkSessionDir(first, second);
  WAVToWAV::formatOf(input);
  return 0;
}
