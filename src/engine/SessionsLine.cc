/*
 * Splits the history text into lines and each line into fields by position. forEach hands out one
 * line at a time; parse turns a line into an Entry or gives nullopt, so a caller can skip a bad
 * line and go on.
 */
#include "engine/SessionsLine.h"

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace kelvane {

std::optional<SessionsLine::Entry> SessionsLine::parse(const std::string& line) {
  constexpr size_t kMaxWord = 79;
  std::vector<std::pair<size_t, size_t>> words;  // begin, length
  size_t i = 0;
  // Stops at the eighth word because the result may contain blanks: it is taken unsplit from there
  // to the end.
  while (i < line.size() && words.size() < 8) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] == '\n') break;
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n') ++i;
    words.emplace_back(b, i - b);
  }
  if (words.size() < 6) return std::nullopt;
  auto word = [&](size_t n) { return line.substr(words[n].first, words[n].second); };
  const std::string size = word(5);
  // strtoll sets errno on overflow but does not clear it, so an old ERANGE would reject a good
  // line.
  errno = 0;
  char* rest = nullptr;
  const long long bytes = strtoll(size.c_str(), &rest, 10);
  if (rest == size.c_str() || errno == ERANGE) return std::nullopt;
  Entry entry;
  entry.date = word(0).substr(0, kMaxWord);
  entry.time = word(1).substr(0, kMaxWord);
  entry.user = word(2).substr(0, kMaxWord);
  entry.bytes = bytes;
  entry.writing = word(4).substr(0, kMaxWord);
  entry.kind = words.size() >= 7 ? word(6) : "";
  entry.result = words.size() >= 8 ? line.substr(words[7].first) : "";
  return entry;
}

void SessionsLine::forEach(const std::string& text,
                           const std::function<void(const std::string& line)>& visit) {
  constexpr size_t kMaxLine = 4095;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t next = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, next - start);
    start = next;
    // next is already past the whole line, so what is cut off is dropped, not visited as another
    // line.
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    visit(line);
  }
}

}  // namespace kelvane
