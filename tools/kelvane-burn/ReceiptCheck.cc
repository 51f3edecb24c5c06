/*
 * Parses a receipt into a table of checksums by disc path, then goes through the local files,
 * hashing each one whose path has a checksum and comparing the two. Differences are collected as
 * problem lines and do not stop the check; an unreadable receipt or local file ends it with a
 * ClientError.
 */
#include "kelvane-burn/ReceiptCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>

#include "base/Format.h"
#include "base/Sha256Stream.h"
#include "base/UniqueFd.h"
#include "kelvane-burn/ExitStatus.h"
#include "web/JsonReader.h"

namespace kelvane::burn {
namespace {

std::string localDigest(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw ClientError{ExitStatus::kLocalError, "cannot open " + path + ": " + errorText(errno), ""};
  Sha256Stream digest;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // A signal interrupted the read before any byte arrived; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw ClientError{ExitStatus::kLocalError, "cannot read " + path + ": " + errorText(errno), ""};
    if (n == 0) break;
    digest.update(buf.data(), static_cast<size_t>(n));
  }
  return digest.finish();
}

}  // namespace

ReceiptCheck checkReceipt(const std::string& receipt,
                          const std::vector<std::pair<std::string, std::string>>& files) {
  ReceiptCheck out;
  std::map<std::string, std::string> sums;  // path on the disc -> checksum ("" unknown)
  std::vector<std::string> differs;
  try {
    JsonValue doc = parseJson(receipt);
    // Caught below, so a document that parses but lacks either key ends in the same ClientError as
    // one that does not parse.
    if (!doc.has("receipt") || !doc.has("files")) throw std::runtime_error("no receipt");
    out.verified = doc["verified"].flag;
    out.volumeID = doc["volumeID"].text;
    // A null checksum is kept as an empty string, so the path still counts as being on the disc. A
    // path listed twice keeps its last checksum.
    for (const JsonValue& f : doc["files"].items)
      sums[f["path"].text] = f["sha256"].isNull() ? "" : f["sha256"].text;
    for (const JsonValue& d : doc["differs"].items) differs.push_back(d.text);
  } catch (const std::exception& e) {
    throw ClientError{ExitStatus::kLocalError, std::string("the receipt cannot be read: ") + e.what(), ""};
  }
  std::set<std::string> seen;
  for (const auto& [path, local] : files) {
    seen.insert(path);
    auto it = sums.find(path);
    if (it == sums.end()) {
      out.problems.push_back("not on the disc: " + path + " (" + local + ")");
    } else if (it->second.empty()) {
      out.problems.push_back("no checksum in the receipt: " + path);
    } else if (it->second != localDigest(local)) {
      out.problems.push_back("differs from the local file: " + path + " (" + local + ")");
    } else {
      ++out.matched;
    }
  }
  for (const auto& [path, sum] : sums)
    if (!seen.count(path)) out.problems.push_back("not among the local files: " + path);
  // Independent of the hashes above: a file named here can also match its local copy, and then it
  // counts in matched and still gives a problem.
  for (const std::string& path : differs) out.problems.push_back("differs on the disc: " + path);
  return out;
}

}  // namespace kelvane::burn
