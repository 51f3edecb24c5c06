/*
 * Reads metrics text one line at a time into families and throws at the first departure from the
 * format; a second function looks up one value in the result. parseExposition moves a cursor
 * through each line, with helpers that read a name, check a number and map a suffixed sample name
 * to its declared family. What it remembers between lines (families typed, helped or already left,
 * and label sets seen) is what lets it refuse repeats and scattered families.
 */
#include "testing/ExpositionParser.h"

#include <cstdlib>
#include <set>
#include <stdexcept>

namespace kelvane::testing {
namespace {

// The colon flag is true for metric names and false for label names. Plain ranges keep the test
// independent of the locale.
bool nameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
bool nameChar(char c, bool colon) { return nameStart(c, colon) || (c >= '0' && c <= '9'); }

// Reads a name at text[at]; empty when none.
std::string readName(const std::string& text, size_t& at, bool colon) {
  // The cursor moves only past accepted characters, so the caller checks the one that stopped it.
  // Without the colon flag, "a:b" yields "a" and leaves the cursor on ":".
  size_t start = at;
  if (at >= text.size() || !nameStart(text[at], colon)) return "";
  while (at < text.size() && nameChar(text[at], colon)) ++at;
  return text.substr(start, at - start);
}

bool validValue(const std::string& word, double* out) {
  // These three spellings are matched whole because the character check further down refuses their
  // letters.
  if (word == "NaN" || word == "+Inf" || word == "-Inf") {
    *out = word == "NaN" ? 0.0 / 0.0 : word == "+Inf" ? 1.0 / 0.0 : -1.0 / 0.0;
    return true;
  }
  if (word.empty()) return false;
  char* end = nullptr;
  *out = strtod(word.c_str(), &end);
  // strtod also takes hexadecimal and "inf"/"nan" spellings: the format does not.
  if (end != word.c_str() + word.size()) return false;
  // For example, "0x10" is consumed whole by strtod but fails here on the "x".
  for (char c : word)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  return true;
}

// The family a sample name belongs to, given the families declared so far.
std::string familyOf(const std::string& name, const std::map<std::string, MetricFamily>& families) {
  // An exact match wins, so a family declared as "jobs_total" keeps its samples even when "jobs"
  // is declared too.
  if (families.count(name)) return name;
  for (const char* suffix : {"_total", "_sum", "_count", "_bucket"}) {
    std::string s = suffix;
    // The strict size comparison keeps the base from being empty: a sample named just "_sum" is
    // not split.
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      std::string base = name.substr(0, name.size() - s.size());
      // A suffix counts only when the base is already declared. With "wait" declared, "wait_sum"
      // belongs to "wait"; otherwise it becomes a family of its own.
      auto it = families.find(base);
      if (it != families.end()) return base;
    }
  }
  return name;
}

}  // namespace

std::map<std::string, MetricFamily> parseExposition(const std::string& text) {
  std::map<std::string, MetricFamily> families;
  // Separate sets are needed because a family's default type and empty help look the same as
  // declared ones.
  std::set<std::string> typed, helped, finished;
  // Keyed by sample name, not family, so that "x_sum" and "x_count" may carry the same labels.
  std::map<std::string, std::set<std::string>> labelSets;
  std::string current;  // the family whose lines are being read
  // The loop below relies on this: every find of a line end succeeds. Without it, end + 1 would
  // wrap from npos to 0 and the reading would start over endlessly.
  if (!text.empty() && text.back() != '\n') throw std::runtime_error("last line has no line end");

  size_t lineStart = 0;
  int number = 0;
  while (lineStart < text.size()) {
    size_t end = text.find('\n', lineStart);
    std::string line = text.substr(lineStart, end - lineStart);
    lineStart = end + 1;
    ++number;
    // This always throws, so the code after each check may take the condition as met, including
    // the bounds of the next index.
    auto fail = [&](const std::string& what) {
      throw std::runtime_error("line " + std::to_string(number) + ": " + what + ": " + line);
    };
    // A family is closed as soon as another one starts. For lines of a, b, a, entering b puts a
    // into finished, and the third line fails.
    auto enter = [&](const std::string& family) {
      if (family == current) return;
      if (finished.count(family)) fail("lines of family " + family + " are not together");
      if (!current.empty()) finished.insert(current);
      current = family;
    };
    // A blank line is counted in the line number but does not close the current family.
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (line.rfind("# HELP ", 0) != 0 && line.rfind("# TYPE ", 0) != 0) continue;  // a comment
      // Both accepted prefixes are seven characters long, so the name starts here.
      size_t at = 7;
      std::string name = readName(line, at, true);
      if (name.empty() || at >= line.size() || line[at] != ' ') fail("bad metric name");
      std::string rest = line.substr(at + 1);
      enter(name);
      // This creates the family if it is new, which is what lets familyOf recognise its suffixed
      // samples later. A family with declarations but no samples stays in the result.
      MetricFamily& family = families[name];
      if (line[2] == 'H') {
        if (!helped.insert(name).second) fail("second HELP");
        std::string help;
        for (size_t i = 0; i < rest.size(); ++i) {
          if (rest[i] != '\\') {
            help += rest[i];
            continue;
          }
          // The increment steps over the backslash, and the size test comes first so that a lone
          // backslash at the end fails instead of reading past the text.
          if (++i >= rest.size() || (rest[i] != '\\' && rest[i] != 'n')) fail("bad escape in HELP");
          help += rest[i] == 'n' ? '\n' : '\\';
        }
        family.help = help;
      } else {
        if (!typed.insert(name).second) fail("second TYPE");
        if (!family.samples.empty()) fail("TYPE after samples");
        static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary", "untyped"};
        if (!kTypes.count(rest)) fail("unknown type");
        family.type = rest;
      }
      continue;
    }

    MetricSample sample;
    size_t at = 0;
    sample.name = readName(line, at, true);
    if (sample.name.empty()) fail("bad metric name");
    std::string labelKey;
    if (at < line.size() && line[at] == '{') {
      ++at;
      while (at < line.size() && line[at] != '}') {
        std::string label = readName(line, at, false);
        if (label.empty() || label.rfind("__", 0) == 0) fail("bad label name");
        if (at + 1 >= line.size() || line[at] != '=' || line[at + 1] != '"') fail("expected =\"");
        at += 2;
        std::string value;
        for (;;) {
          if (at >= line.size()) fail("unterminated label value");
          char c = line[at++];
          if (c == '"') break;
          if (c != '\\') {
            value += c;
            continue;
          }
          if (at >= line.size()) fail("unterminated escape");
          char e = line[at++];
          if (e == '\\' || e == '"')
            value += e;
          else if (e == 'n')
            value += '\n';
          else
            fail("bad escape in label value");
        }
        if (!sample.labels.emplace(label, value).second) fail("label given twice");
        // A comma before the closing brace is accepted.
        if (at < line.size() && line[at] == ',') ++at;
      }
      if (at >= line.size()) fail("unterminated label set");
      ++at;
    }
    // The map is sorted by label name, so the same labels written in another order give the same
    // key and count as a repeat.
    for (const auto& [k, v] : sample.labels) labelKey += k + "=" + v + "\x01";
    if (at >= line.size() || line[at] != ' ') fail("expected a blank before the value");
    while (at < line.size() && line[at] == ' ') ++at;
    size_t valueEnd = line.find(' ', at);
    std::string valueWord =
        line.substr(at, valueEnd == std::string::npos ? std::string::npos : valueEnd - at);
    if (!validValue(valueWord, &sample.value)) fail("bad value");
    if (valueEnd != std::string::npos) {
      std::string stamp = line.substr(valueEnd + 1);
      if (stamp.empty() || stamp.find_first_not_of("-0123456789") != std::string::npos) fail("bad timestamp");
    }
    // This must come before the lookup that creates the family: an undeclared name maps to itself
    // and then gets an untyped family.
    const std::string family = familyOf(sample.name, families);
    enter(family);
    if (!labelSets[sample.name].insert(labelKey).second) fail("repeated label set");
    MetricFamily& f = families[family];
    // NaN passes, since it compares false with everything.
    if (f.type == "counter" && sample.value < 0) fail("negative counter");
    f.samples.push_back(std::move(sample));
  }
  return families;
}

double metricValue(const std::map<std::string, MetricFamily>& families, const std::string& name,
                   const std::map<std::string, std::string>& labels) {
  // All families are searched by sample name, so a caller can ask for "x_sum" directly. Labels
  // beyond those asked for are ignored, and the first match in text order within a family is
  // returned; with no labels given, that is its first sample of the name.
  for (const auto& [familyName, family] : families) {
    for (const MetricSample& s : family.samples) {
      if (s.name != name) continue;
      bool all = true;
      for (const auto& [k, v] : labels) {
        auto it = s.labels.find(k);
        all = all && it != s.labels.end() && it->second == v;
      }
      if (all) return s.value;
    }
  }
  throw std::out_of_range("no sample " + name);
}

}  // namespace kelvane::testing
