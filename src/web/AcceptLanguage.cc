/*
 * Parses single words of a language header into entries and keeps them sorted by quality as they
 * arrive. A word is refused before anything is inserted, so it leaves the list as it was. The
 * applet's choice is stored beside the list and does not touch it.
 */
#include "web/AcceptLanguage.h"

#include "base/Format.h"
#include "base/Log.h"

namespace kelvane {

namespace {
constexpr const char* kCategory = "AcceptLanguage";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

AcceptLanguage::AcceptLanguage() { Log::get().debugRaw(kCategory, "()"); }

AcceptLanguage::~AcceptLanguage() {
  Log& log = Log::get();
  if (log.debugOn(kCategory)) log.debugRaw(kCategory, strprintf("~() count = %zu", entries_.size()));
}

void AcceptLanguage::add(std::string_view word) {
  if (entries_.size() >= kMaxEntries || word.size() < 2) return;

  Entry entry;
  for (size_t i = 0; i < 2; ++i) {
    char c = word[i];
    // Adding 32 also moves '1' to 'Q' and '[' to '{', both outside a to z, so the range check
    // below refuses them.
    if (c < 'a') c = static_cast<char>(c + 32);  // upper case to lower case
    if (c < 'a' || c > 'z') return;
    entry.language += c;
  }

  size_t q = 2;  // where the quality part starts
  if (word.size() > 4 && (word[2] == '-' || word[2] == '_')) {
    for (size_t i = 3; i < 5; ++i) {
      char c = word[i];
      if (c > 'Z') c = static_cast<char>(c - 32);  // lower case to upper case
      if (c < 'A' || c > 'Z') return;
      entry.country += c;
    }
    q = 5;
  }

  // ";q=" and up to two decimals: q=0.5 50, q=0.05 5, q=0 0, q=1 100.
  entry.quality = 100;
  if (word.size() - q >= 3 && word.substr(q, 3) == ";q=") {
    size_t p = q + 3;
    bool zeros = false;
    while (p < word.size() && word[p] == '0') {
      ++p;
      zeros = true;
    }
    // Without a zero or a fraction read, the second digit must not count: for "q=1.5" p stays on
    // the 1 and word[p + 2] is the 5, which would make 105.
    bool set = false;
    if (p + 1 < word.size() && word[p] == '.' && isDigit(word[p + 1])) {
      entry.quality = (word[p + 1] - '0') * 10;
      set = true;
    } else if (zeros) {
      entry.quality = 0;
      set = true;
    }
    if (set && p + 2 < word.size() && isDigit(word[p + 2])) entry.quality += word[p + 2] - '0';
  }

  // Going past equal qualities puts a new 50 behind an older 50, which keeps header order.
  auto where = entries_.begin();
  while (where != entries_.end() && where->quality >= entry.quality) ++where;
  Log& log = Log::get();
  if (log.debugOn(kCategory)) {
    std::string country = entry.country.empty() ? "  " : entry.country;
    log.debugRaw(kCategory, strprintf("%s%s %d", entry.language.c_str(), country.c_str(), entry.quality));
  }
  entries_.insert(where, std::move(entry));
}

// Even empty strings count as a choice, since chosen_ alone tells.
void AcceptLanguage::choose(std::string language, std::string country) {
  chosen_ = true;
  chosenLanguage_ = std::move(language);
  chosenCountry_ = std::move(country);
}

}  // namespace kelvane
