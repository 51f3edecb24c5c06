// AcceptLanguage: the languages of a request's "Accept-Language" headers in
// descending quality (equal qualities in header order), at most 20. Also
// caches the language chosen for the applet. Owned by one HTTPRequest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

class AcceptLanguage {
 public:
  static constexpr size_t kMaxEntries = 20;

  struct Entry {
    std::string language;  // two lower-case letters
    std::string country;   // two upper-case letters, empty when none
    int quality;           // 0 to 100; 100 when the header gives none
    /// "de" or "de_AT": the suffix of localised file names.
    std::string suffix() const { return country.empty() ? language : language + "_" + country; }
  };

  AcceptLanguage();
  ~AcceptLanguage();
  AcceptLanguage(const AcceptLanguage&) = delete;
  AcceptLanguage& operator=(const AcceptLanguage&) = delete;

  /// Adds one word of the header ("de", "en-us", "fr_CA;q=0.5"); words that
  /// name no language, and any word once 20 are kept, are ignored.
  void add(std::string_view word);

  const std::vector<Entry>& entries() const { return entries_; }
  size_t count() const { return entries_.size(); }

  // The applet's language, chosen once per request by the page server.
  bool chosen() const { return chosen_; }
  const std::string& chosenLanguage() const { return chosenLanguage_; }
  const std::string& chosenCountry() const { return chosenCountry_; }
  void choose(std::string language, std::string country);

 private:
  std::vector<Entry> entries_;
  bool chosen_ = false;
  std::string chosenLanguage_;
  std::string chosenCountry_;
};

}  // namespace kelvane
