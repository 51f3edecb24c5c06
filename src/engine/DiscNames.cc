#include "engine/DiscNames.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "base/Exception.h"
#include "base/FileText.h"
#include "base/Format.h"
#include "base/UniqueFd.h"
#include "base/Utf8Text.h"

namespace kelvane {

struct DiscNames::Node {
  std::string source;  // the entry's path on the server
  std::string stored;  // its name as the directory holds it
  std::string name;    // its name on the disc (Rock Ridge), UTF-8
  std::string joliet;  // its own Joliet name; empty: the tool's form of name
  bool dir = false;
  struct timespec times[2] = {};
  std::vector<Node> children;
};

namespace {

// Deeper trees are the tool's to refuse (its dry run tells).
constexpr int kMaxDepth = 64;
// An extension longer than this is part of the name.
constexpr size_t kMaxExtension = 16;

bool jolietForbids(char32_t c) {
  return c < 0x20 || c == '*' || c == '/' || c == ':' || c == ';' || c == '?' || c == '\\';
}

std::string toUTF8(const std::u16string& name) {
  std::string out;
  for (char16_t c : name) appendUTF8(out, c);
  return out;
}

// Where the extension of a Joliet name begins (its last "."), or the
// name's length when it has none worth keeping.
size_t extensionStart(const std::u16string& name) {
  size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos || dot == 0 || name.size() - dot > kMaxExtension) return name.size();
  return dot;
}

// name with suffix before its extension, the stem cut so that the whole
// fits the Joliet length.
std::u16string withSuffix(const std::u16string& name, const std::u16string& suffix) {
  const size_t dot = extensionStart(name);
  std::u16string stem = name.substr(0, dot);
  const std::u16string extension = name.substr(dot);
  const size_t room =
      DiscNames::kMaxJoliet - std::min(DiscNames::kMaxJoliet, extension.size() + suffix.size());
  if (stem.size() > room) stem.resize(room);
  return stem + suffix + extension;
}

// A glob of the image tool's hide lists that matches exactly path.
std::string globFor(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void writeList(const std::string& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd || !writeAll(fd.get(), text))
    throw Exception::fromErrno("cannot prepare the disc's names: " + path);
}

void removeAll(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace

std::u16string DiscNames::toolJolietName(const std::string& utf8) {
  std::u16string out;
  for (char32_t c : codePoints(utf8)) {
    if (c > 0xFFFF) return {};
    out += jolietForbids(c) ? u'_' : static_cast<char16_t>(c);
  }
  if (out.size() > kMaxJoliet) return {};
  return out;
}

DiscNames::DiscNames(const std::string& dataTrack, const std::string& workDir, bool joliet)
    : workDir_(workDir), root_(dataTrack), verifyRoot_(dataTrack), joliet_(joliet) {
  Node top;
  top.source = dataTrack;
  top.dir = true;
  scan(top, 0);
  plan(top, "", "");
  if (!needsMirror_) return;

  removeAll(workDir_);
  const std::string mirror = workDir_ + "/tree";
  std::error_code error;
  std::filesystem::create_directories(mirror, error);
  if (error) throw Exception("cannot prepare the disc's names: " + error.message());
  build(top, mirror, ".", ".", true);
  if (latin1_) {
    const std::string plain = workDir_ + "/rr";
    std::filesystem::create_directories(plain, error);
    if (error) throw Exception("cannot prepare the disc's names: " + error.message());
    build(top, plain, ".", ".", false);
    verifyRoot_ = plain;
  }
  if (!hidden_.empty()) {
    hideList_ = workDir_ + "/hide";
    hideJolietList_ = workDir_ + "/hide-joliet";
    writeList(hideList_, hidden_);
    writeList(hideJolietList_, hiddenJoliet_);
  }
  root_ = mirror;
}

DiscNames::~DiscNames() {
  if (needsMirror_) removeAll(workDir_);
}

void DiscNames::scan(Node& dir, int depth) {
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.source.c_str()), ::closedir);
  if (!handle) return;  // unreadable: the tool will say so
  while (struct dirent* entry = ::readdir(handle.get())) {
    const std::string stored = entry->d_name;
    if (stored == "." || stored == "..") continue;
    Node child;
    child.stored = stored;
    child.source = dir.source + "/" + stored;
    struct stat st;
    if (::stat(child.source.c_str(), &st) == 0) {
      // A directory reached through a link is walked too (the tool follows
      // links); deep or looping trees are left to the tool.
      child.dir = S_ISDIR(st.st_mode) && depth < kMaxDepth;
      child.times[0] = st.st_atim;
      child.times[1] = st.st_mtim;
    }
    dir.children.push_back(std::move(child));
  }
  handle.reset();
  std::sort(dir.children.begin(), dir.children.end(),
            [](const Node& a, const Node& b) { return a.stored < b.stored; });
  for (Node& child : dir.children)
    if (child.dir) scan(child, depth + 1);
}

void DiscNames::plan(Node& dir, const std::string& rrPath, const std::string& jolietPath) {
  auto join = [](const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
  };
  // Rock Ridge: a name that is no UTF-8 was stored by an older version as
  // Latin-1; it gets its UTF-8 form, made unique should that be taken.
  std::set<std::string> names;
  for (const Node& child : dir.children)
    if (isValidUTF8(child.stored)) names.insert(child.stored);
  for (Node& child : dir.children) {
    if (isValidUTF8(child.stored)) {
      child.name = child.stored;
      continue;
    }
    const std::string converted = latin1ToUTF8(child.stored);
    child.name = converted;
    for (int n = 2; names.count(child.name); ++n) child.name = converted + strprintf("~%d", n);
    names.insert(child.name);
    needsMirror_ = latin1_ = true;
    changes_.push_back({Change::Kind::kLatin1, join(rrPath, child.name), join(rrPath, child.name)});
  }

  // Joliet: the tool's own form where it is good and unique, else one of
  // ours, unique among the Joliet names and apart from every Rock Ridge
  // name of the directory (both live in the mirror's directory).
  std::vector<std::u16string> shown(dir.children.size());
  if (joliet_) {
    std::set<std::u16string> taken;
    std::vector<size_t> own;
    for (size_t i = 0; i < dir.children.size(); ++i) {
      std::u16string form = toolJolietName(dir.children[i].name);
      if (!form.empty() && taken.insert(form).second) {
        shown[i] = form;
        own.push_back(i);
      }
    }
    for (size_t i = 0; i < dir.children.size(); ++i) {
      Node& child = dir.children[i];
      if (!shown[i].empty()) {
        if (toUTF8(shown[i]) != child.name)
          changes_.push_back(
              {Change::Kind::kReplaced, join(rrPath, child.name), join(jolietPath, toUTF8(shown[i]))});
        continue;
      }
      std::u16string base;
      bool replaced = false;
      for (char32_t c : codePoints(child.name)) {
        const bool bad = c > 0xFFFF || jolietForbids(c);
        replaced = replaced || bad;
        base += bad ? u'_' : static_cast<char16_t>(c);
      }
      Change::Kind kind = base.size() > kMaxJoliet ? Change::Kind::kShortened
                          : replaced               ? Change::Kind::kReplaced
                                                   : Change::Kind::kRenamed;
      if (base.size() > kMaxJoliet) base = withSuffix(base, u"");
      std::u16string candidate = base;
      for (int n = 2; taken.count(candidate) || names.count(toUTF8(candidate)); ++n) {
        std::string suffix = strprintf("~%d", n);
        candidate = withSuffix(base, std::u16string(suffix.begin(), suffix.end()));
      }
      taken.insert(candidate);
      shown[i] = candidate;
      child.joliet = toUTF8(candidate);
      names.insert(child.joliet);
      needsMirror_ = true;
      changes_.push_back({kind, join(rrPath, child.name), join(jolietPath, child.joliet)});
    }
  }
  for (size_t i = 0; i < dir.children.size(); ++i) {
    Node& child = dir.children[i];
    if (child.dir)
      plan(child, join(rrPath, child.name), join(jolietPath, joliet_ ? toUTF8(shown[i]) : child.name));
  }
}

void DiscNames::build(const Node& dir, const std::string& mirror, const std::string& rrWalk,
                      const std::string& jolietWalk, bool withJoliet) {
  auto fail = [](const std::string& path) {
    throw Exception::fromErrno("cannot prepare the disc's names: " + path);
  };
  for (const Node& child : dir.children) {
    const std::string path = mirror + "/" + child.name;
    if (child.dir) {
      if (::mkdir(path.c_str(), 0700) != 0) fail(path);
    } else if (::symlink(child.source.c_str(), path.c_str()) != 0) {
      fail(path);
    }
    if (child.joliet.empty() || !withJoliet) continue;
    // The second name: for a directory a link to its mirror, whose
    // entries the tool then walks under the Joliet name.
    const std::string alias = mirror + "/" + child.joliet;
    if (::symlink(child.dir ? path.c_str() : child.source.c_str(), alias.c_str()) != 0) fail(alias);
    // A name holding a line feed cannot be listed; the tool's dry run
    // then tells what it makes of it.
    if (child.name.find('\n') != std::string::npos || child.joliet.find('\n') != std::string::npos) continue;
    hidden_ += globFor(rrWalk + "/" + child.joliet) + "\n";
    hiddenJoliet_ += globFor(jolietWalk + "/" + child.name) + "\n";
  }
  for (const Node& child : dir.children) {
    if (!child.dir) continue;
    const std::string path = mirror + "/" + child.name;
    build(child, path, rrWalk + "/" + child.name,
          jolietWalk + "/" + (child.joliet.empty() ? child.name : child.joliet), withJoliet);
    utimensat(AT_FDCWD, path.c_str(), child.times, 0);
  }
}

std::string DiscNames::describe(const Change& change,
                                const std::function<std::string(const std::string&)>& show) {
  switch (change.kind) {
    case Change::Kind::kLatin1:
      return "name read as Latin-1: " + show(change.path);
    case Change::Kind::kShortened:
      return "Joliet name shortened: " + show(change.path) + " -> " + show(change.shownAs);
    case Change::Kind::kReplaced:
      return "Joliet name changed: " + show(change.path) + " -> " + show(change.shownAs);
    case Change::Kind::kRenamed:
      break;
  }
  return "Joliet name made unique: " + show(change.path) + " -> " + show(change.shownAs);
}

}  // namespace kelvane
