/*
 * Builds the record of a data burn and writes it as JSON by hand. forDataTrack() walks the track's
 * directory and joins each file found with its recorded sum; the caller fills in the drive, user
 * and discs. differing() compares the files with digests read back, and verified() sums up the
 * discs' results. json() and jsonLine() share document(), so both carry the same fields, and
 * writeFile() stores the indented form.
 */
#include "store/Receipt.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include "base/Exception.h"
#include "base/FileText.h"
#include "base/UniqueFd.h"
#include "base/Utf8Text.h"
#include "store/FileSums.h"

namespace kelvane {
namespace {

// Control characters are escaped, so the result never holds a raw line feed. c has to be unsigned:
// as a signed char, a UTF-8 byte from 0x80 up would be negative and fall into the < 0x20 branch.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : asUTF8(text)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string utcText(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string pathList(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) out += (i ? ", " : "") + quoted(paths[i]);
  return out + "]";
}

// The image tool follows links; the depth ends a loop of them.
void walk(const std::string& dir, const std::string& relative, int depth, std::vector<std::string>* out) {
  // The track itself is depth 0; directories below depth 64 are left out without an error.
  constexpr int kMaxDepth = 64;
  std::vector<std::string> names;
  {
    // The names are collected and the directory closed before walk calls itself, so the descent
    // holds no more than one directory open.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return;
    while (struct dirent* e = ::readdir(d.get())) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
  }
  // readdir gives no fixed order; sorting makes the receipt of an unchanged track list its files
  // the same way each time.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    // stat looks through links, so a link to a file is listed under the link's name and a dangling
    // one is skipped.
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth < kMaxDepth) walk(path, rel, depth + 1, out);
    } else if (S_ISREG(st.st_mode)) {
      out->push_back(rel);
    }
  }
}

}  // namespace

Receipt Receipt::forDataTrack(const std::string& trackPath, const std::string& trackKey,
                              const FileSums& sums) {
  Receipt receipt;
  std::vector<std::string> paths;
  walk(trackPath, "", 0, &paths);
  for (const std::string& path : paths) {
    ReceiptFile file;
    file.path = path;
    struct stat st;
    if (::stat((trackPath + "/" + path).c_str(), &st) == 0) file.size = static_cast<long long>(st.st_size);
    if (const FileSum* sum = sums.find(trackKey + "/" + path)) {
      // What arrived (or was linked) is what the disc is held to: a file
      // changed since shows as different once the disc is read back.
      file.linked = sum->linked;
      file.sha256 = sum->sha256;
      // The recorded size belongs to the checksum and is taken only with it. An upload recorded as
      // 3 bytes without a checksum, now 5 bytes long, is listed with 5.
      if (!sum->sha256.empty()) file.size = sum->size;
    }
    receipt.files.push_back(std::move(file));
  }
  return receipt;
}

std::vector<std::string> Receipt::differing(const std::map<std::string, std::string>& discDigests) const {
  std::vector<std::string> out;
  for (const ReceiptFile& file : files) {
    if (file.sha256.empty()) continue;
    // discDigests has to be keyed by the UTF-8 form of the path, while the result carries the path
    // as files holds it.
    auto it = discDigests.find(asUTF8(file.path));
    if (it == discDigests.end() || it->second != file.sha256) out.push_back(file.path);
  }
  return out;
}

bool Receipt::verified() const {
  // Without this the loop would find nothing to object to and call a job without discs verified.
  if (discs.empty()) return false;
  for (const ReceiptDisc& disc : discs)
    if (disc.verification != ReceiptDisc::kPassed) return false;
  return true;
}

std::string Receipt::document(bool indented) const {
  const std::string nl = indented ? "\n" : "";
  const std::string in1 = indented ? "  " : "";
  const std::string in2 = indented ? "    " : "";
  std::set<std::string> differs;
  // The set merges the discs' lists, so a path that differs on two copies appears once, in sorted
  // order.
  for (const ReceiptDisc& disc : discs) differs.insert(disc.differs.begin(), disc.differs.end());
  std::string out = "{" + nl;
  out += in1 + "\"receipt\": 1," + nl;
  out += in1 + "\"volumeID\": " + quoted(volumeID) + "," + nl;
  out += in1 + "\"drive\": {\"number\": " + std::to_string(driveNumber) +
         ", \"address\": " + quoted(driveAddress) + ", \"type\": " + quoted(driveType) + "}," + nl;
  out += in1 + "\"user\": " + quoted(user) + "," + nl;
  out += in1 + "\"medium\": " + quoted(medium) + "," + nl;
  out += in1 + "\"time\": " + quoted(utcText(time)) + "," + nl;
  out += in1 + "\"verified\": " + (verified() ? "true" : "false") + "," + nl;
  out += in1 + "\"differs\": " + pathList({differs.begin(), differs.end()}) + "," + nl;
  out += in1 + "\"discs\": [";
  for (size_t i = 0; i < discs.size(); ++i) {
    const ReceiptDisc& d = discs[i];
    out += (i ? "," : "") + nl + in2 + "{\"copy\": " + std::to_string(d.copy) +
           ", \"time\": " + quoted(utcText(d.time)) + ", \"result\": " + quoted(d.result) +
           ", \"verification\": " + quoted(d.verification) + ", \"differs\": " + pathList(d.differs) + "}";
  }
  // With no discs the bracket closes at once, giving [] even in the indented form.
  out += (discs.empty() ? "" : nl + in1) + "]," + nl;
  out += in1 + "\"files\": [";
  for (size_t i = 0; i < files.size(); ++i) {
    const ReceiptFile& f = files[i];
    out += (i ? "," : "") + nl + in2 + "{\"path\": " + quoted(f.path) +
           ", \"size\": " + std::to_string(f.size) +
           ", \"sha256\": " + (f.sha256.empty() ? std::string("null") : quoted(f.sha256)) +
           ", \"linked\": " + (f.linked ? "true" : "false") + "}";
  }
  out += (files.empty() ? "" : nl + in1) + "]" + nl + "}" + nl;
  return out;
}

std::string Receipt::json() const { return document(true); }

// The compact form has no line feed of its own, so the one added here is the only one and a reader
// can split records by line.
std::string Receipt::jsonLine() const { return document(false) + "\n"; }

void Receipt::writeFile(const std::string& path) const {
  const std::string temporary = path + ".new";
  {
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd || !writeAll(fd.get(), json())) {
      ::unlink(temporary.c_str());
      throw Exception("cannot write the receipt " + path);
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw Exception("cannot write the receipt " + path);
  }
}

}  // namespace kelvane
