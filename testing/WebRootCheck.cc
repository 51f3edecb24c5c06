/*
 * Checks and builds web pages as plain strings, without a real HTML parser. The message parser
 * yields the map that translated() looks keys up in, and i18nKeys() lists the keys a page asks
 * for, so a test can compare the two. The parsers report through *error, which they clear first,
 * and still return what they had gathered.
 */
#include "testing/WebRootCheck.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

std::string replaceFirst(std::string text, const std::string& pattern, const std::string& with) {
  size_t at = text.find(pattern);
  if (at != std::string::npos) text.replace(at, pattern.size(), with);
  return text;
}

// A carriage return is cut only at the end, which takes care of CRLF lines.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

std::map<std::string, std::string> parseMessages(const std::string& text, std::string* error) {
  error->clear();
  std::string joined;
  // Continuations are joined before the text is split, so lineNo counts joined lines. A backslash
  // and its newline vanish together, while blanks that start the next line stay in the value.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    joined += text[i];
  }
  std::map<std::string, std::string> entries;
  size_t start = 0;
  int lineNo = 0;
  while (start < joined.size()) {
    size_t end = joined.find('\n', start);
    if (end == std::string::npos) end = joined.size();
    std::string line = joined.substr(start, end - start);
    start = end + 1;
    ++lineNo;
    if (trim(line).empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    std::string key = eq == std::string::npos ? "" : trim(line.substr(0, eq));
    // An entry must start in the first column; an indented line is refused even if it holds an
    // equals sign. Parsing goes on after a fault, but *error keeps the first one.
    if (key.empty() || line[0] == ' ' || line[0] == '\t') {
      if (error->empty()) *error = "line " + std::to_string(lineNo) + " is no entry: " + line;
      continue;
    }
    // The split is at the first equals sign, so "a = x = y" gives key "a" and value "x = y".
    std::string value = trim(line.substr(eq + 1));
    if (value.empty() && error->empty()) *error = "empty text for " + key;
    // emplace leaves an existing entry alone, so the first text of a repeated key wins.
    if (!entries.emplace(key, value).second && error->empty()) *error = "repeated key " + key;
  }
  return entries;
}

std::vector<std::string> i18nKeys(const std::string& text, std::string* error) {
  error->clear();
  static const std::string kOpen = "<i18n>", kClose = "</i18n>";
  std::vector<std::string> keys;
  size_t at = 0;
  // In "a<i18n>k</i18n>" the marker is found at 1, the key spans 7 to 8, and the search resumes at
  // 15, past the closing marker.
  while ((at = text.find(kOpen, at)) != std::string::npos) {
    size_t begin = at + kOpen.size();
    size_t end = text.find(kClose, begin);
    if (end == std::string::npos) {
      *error = "unclosed marker at " + std::to_string(at);
      break;
    }
    std::string key = text.substr(begin, end - begin);
    // A nested opening marker ends up inside the key, so its "<" gives it away. Keys found before
    // the fault are still returned.
    if (key.find('<') != std::string::npos) {
      *error = "marker holds markup: " + key;
      break;
    }
    keys.push_back(key);
    at = end + kClose.size();
  }
  return keys;
}

std::string translated(const std::string& text, const std::map<std::string, std::string>& entries) {
  static const std::string kOpen = "<i18n>", kClose = "</i18n>";
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t begin = text.find(kOpen, at);
    // With no opening marker end becomes npos too, so one test covers both a finished text and an
    // unclosed marker; the remainder is then copied unchanged.
    size_t end = begin == std::string::npos ? begin : text.find(kClose, begin);
    if (end == std::string::npos) break;
    out.append(text, at, begin - at);
    std::string key = text.substr(begin + kOpen.size(), end - begin - kOpen.size());
    auto found = entries.find(key);
    out += found == entries.end() ? key : found->second;
    at = end + kClose.size();
  }
  return out + text.substr(at);
}

std::string nestingError(const std::string& html) {
  static const std::set<std::string> kVoid = {"area", "base",  "br",   "col",  "hr",
                                              "img",  "input", "link", "meta", "param"};
  // Stack of the elements still open, innermost last. "<b><i></b>" fails because the closing b
  // meets i on top.
  std::vector<std::string> open;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string::npos) {
    if (html.compare(i, 4, "<!--") == 0) {
      size_t end = html.find("-->", i + 4);
      if (end == std::string::npos) return "unclosed comment";
      i = end + 3;
      continue;
    }
    size_t end = html.find('>', i);
    if (end == std::string::npos) return "unclosed tag at " + std::to_string(i);
    std::string tag = html.substr(i + 1, end - i - 1);
    i = end + 1;
    if (tag.empty() || tag[0] == '!') continue;
    bool closing = tag[0] == '/';
    if (closing) tag.erase(0, 1);
    std::string name;
    // The name ends at the first character that is no letter or digit and is lowercased, so "H1
    // class=x" gives "h1".
    for (char c : tag) {
      if (!isalnum(static_cast<unsigned char>(c))) break;
      name += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    if (name.empty()) return "bad tag <" + tag + ">";
    if (closing) {
      if (open.empty() || open.back() != name)
        return "</" + name + "> closes " + (open.empty() ? "nothing" : "<" + open.back() + ">");
      open.pop_back();
    } else if (!kVoid.count(name) && tag.back() != '/') {
      if (name == "script" || name == "style") {
        // Script and style bodies may hold a bare "<", so the scan jumps to the closing tag, which
        // the next round reads and pops as usual.
        size_t close = html.find("</" + name, i);
        if (close == std::string::npos) return "unclosed <" + name + ">";
        i = close;
      }
      open.push_back(name);
    }
  }
  if (!open.empty()) return "<" + open.back() + "> is never closed";
  return "";
}

std::string webRootDir() { return std::string(KELVANE_SOURCE_DIR) + "/web"; }

void installWebRoot(const std::string& dir) {
  const std::string root = webRootDir();
  DIR* d = opendir(root.c_str());
  if (!d) throw std::runtime_error("cannot read " + root);
  while (dirent* e = readdir(d)) {
    std::string from = root + "/" + e->d_name;
    struct stat st;
    // stat follows links, so a link to a regular file is copied as a file. Subdirectories are
    // skipped, as are the "." and ".." entries.
    if (stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    writeFile(dir + "/" + e->d_name, readFile(from));
  }
  closedir(d);
}

std::string assemble(const std::string& page, const std::string& head, const std::string& header,
                     const std::string& footer) {
  // Each tag is replaced, not kept, so a part must bring the tag along if the page is to have it.
  // A part whose tag is missing from the page is dropped.
  std::string text = replaceFirst(page, "<head>", head);
  text = replaceFirst(text, "<body>", header);
  return replaceFirst(text, "</body>", footer);
}

}  // namespace kelvane::testing
