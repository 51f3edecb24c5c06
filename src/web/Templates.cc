#include "web/Templates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/UniqueFd.h"

namespace kelvane {

namespace {
constexpr const char* kCategory = "HTTPServer";
}  // namespace

Templates::Templates(std::string root, Filter allowed)
    : root_(std::move(root)), allowed_(std::move(allowed)) {}

std::string Templates::replace(std::string text, const std::string& pattern,
                               const std::string& replacement) {
  Log& log = Log::get();
  const bool debug = log.debugOn(kCategory);
  if (debug) log.debugRaw(kCategory, strprintf("replace %zu", text.size()));
  if (pattern.empty()) return text;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(pattern, from);
    if (at == std::string::npos) break;
    text.replace(at, pattern.size(), replacement);
    from = at + replacement.size();
    if (debug) log.debugRaw(kCategory, strprintf("replace2 %zu", text.size()));
  }
  return text;
}

std::optional<std::string> Templates::readFile(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from hanging the open; only regular files count.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string content;
  char piece[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(piece, static_cast<size_t>(n));
  }
  return content;
}

std::optional<std::string> Templates::readDocument(const std::string& path) const {
  std::optional<std::string> content = readFile(path);
  if (content && allowed_ && !allowed_(path)) return std::nullopt;
  return content;
}

std::string Templates::readLocalized(const AcceptLanguage& languages, const std::string& path) const {
  // The extension is the last "." of the file name, not of a directory.
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
  const std::string stem = path.substr(0, dot);
  const std::string extension = path.substr(dot);

  for (const AcceptLanguage::Entry& e : languages.entries()) {
    if (auto content = readDocument(stem + "_" + e.suffix() + extension)) return *content;
    // English is the plain file.
    if (e.language == "en" && e.country.empty()) {
      if (auto content = readDocument(path)) return *content;
    }
  }
  if (auto content = readDocument(path)) return *content;
  throw Exception("Cannot open " + path);
}

std::pair<std::string, std::string> Templates::chooseLanguage(AcceptLanguage& languages) const {
  if (!languages.chosen()) {
    for (const AcceptLanguage::Entry& e : languages.entries()) {
      struct stat st;
      std::string file = root_ + "/Tessaly/i18n/Messages_" + e.suffix() + ".properties";
      if (::stat(file.c_str(), &st) == 0) {
        languages.choose(e.language, e.country);
        break;
      }
    }
  }
  return {languages.chosenLanguage(), languages.chosenCountry()};
}

std::optional<std::string> Templates::lookup(const std::string& messages, const std::string& key) {
  size_t line = 0;
  while (line < messages.size()) {
    size_t end = messages.find('\n', line);
    if (end == std::string::npos) end = messages.size();
    if (messages.compare(line, key.size(), key) == 0 && line + key.size() <= end) {
      size_t p = line + key.size();
      while (p < end && (messages[p] == ' ' || messages[p] == '\t')) ++p;
      if (p < end && messages[p] == '=') {
        ++p;
        while (p < end && (messages[p] == ' ' || messages[p] == '\t')) ++p;
        std::string text;
        for (;;) {
          size_t stop = messages.find('\n', p);
          if (stop == std::string::npos) stop = messages.size();
          size_t last = stop;
          if (last > p && messages[last - 1] == '\r') --last;  // CR LF files
          if (stop < messages.size() && last > p && messages[last - 1] == '\\') {
            text.append(messages, p, last - 1 - p);  // continued on the next line
            p = stop + 1;
            continue;
          }
          text.append(messages, p, last - p);
          return text;
        }
      }
    }
    line = end + 1;
  }
  return std::nullopt;
}

std::string Templates::translate(const AcceptLanguage& languages, std::string text) const {
  std::vector<std::string> messageTexts;
  for (const AcceptLanguage::Entry& e : languages.entries()) {
    if (auto m = readFile(root_ + "/messages_" + e.suffix())) messageTexts.push_back(std::move(*m));
  }
  if (auto m = readFile(root_ + "/messages")) messageTexts.push_back(std::move(*m));

  static const std::string kOpen = "<i18n>", kClose = "</i18n>";
  size_t from = 0;
  for (int i = 0; i < kMaxMarkers; ++i) {
    // Everything before from is free of markers already.
    size_t start = text.find(kOpen, from);
    if (start == std::string::npos) break;
    text.erase(start, kOpen.size());
    size_t stop = text.find(kClose, start);
    if (stop == std::string::npos) break;
    text.erase(stop, kClose.size());
    const std::string key = text.substr(start, stop - start);
    for (const std::string& messages : messageTexts) {
      if (auto translation = lookup(messages, key)) {
        text.replace(start, key.size(), *translation);
        break;
      }
    }
    from = start;
  }
  return text;
}

}  // namespace kelvane
