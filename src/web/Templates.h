// Templates: the page helpers of the page server: language variants of
// files in the document root, the applet's language, "<i18n>" translation
// from the message files, and text replacement. Stateless apart from the
// root; one per request, on its connection thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "web/AcceptLanguage.h"

namespace kelvane {

class FileCache;

class Templates {
 public:
  static constexpr int kMaxMarkers = 1000;

  /// Says whether a file that exists may be read (the page server keeps
  /// the private files and everything outside the root out this way).
  using Filter = std::function<bool(const std::string& path)>;

  /// root: the document root (the configuration directory), without a
  /// trailing "/"; allowed: applied to the documents readLocalized reads.
  /// cache: the page files kept between requests (the page server's).
  Templates(std::string root, FileCache& cache, Filter allowed = nullptr);

  /// A text to look for, with the bytes it is looked for by (its rarest
  /// ones) worked out once: a page looks for the same markers many times.
  class Pattern {
   public:
    Pattern(const char* text) : Pattern(std::string(text)) {}  // NOLINT: literals are patterns
    Pattern(std::string text);                                 // NOLINT
    const std::string& text() const { return text_; }

   private:
    friend class Templates;
    std::string text_;
    size_t first_ = 0, second_ = 0;  // the rarest byte, and the rarest elsewhere
    bool rare_ = false;              // the rarest is rare enough for memchr
  };

  /// Where pattern first occurs in text at or after from (npos: nowhere;
  /// an empty pattern is found at from). Much faster than a plain search
  /// on a page of markup.
  static size_t find(const std::string& text, const Pattern& pattern, size_t from = 0);

  /// Replaces every occurrence of pattern, left to right; the search goes on
  /// after each inserted replacement.
  static std::string replace(std::string text, const Pattern& pattern, const std::string& replacement);

  /// The content of the best language variant of path ("status_de.html"
  /// for "status.html"); English ("en" alone) is the plain file. Throws
  /// Exception "Cannot open <path>" when not even the plain file can be read.
  std::string readLocalized(const AcceptLanguage& languages, const std::string& path) const;

  /// The applet's language and country (country empty when none): the
  /// first of the browser's languages that has the applet's message file.
  /// Both empty without one. Cached in languages.
  std::pair<std::string, std::string> chooseLanguage(AcceptLanguage& languages) const;
  /// The language the pages' texts are shown in: the first of the
  /// browser's languages with a "messages_" file of its own, else "en",
  /// whose texts are the fallback.
  std::string pageLanguage(const AcceptLanguage& languages) const;

  /// Replaces each "<i18n>key</i18n>" by the key's translation from the
  /// message files of the browser's languages, then "messages"; a key found
  /// nowhere stays without its markers.
  std::string translate(const AcceptLanguage& languages, std::string text) const;

  /// Gives each "<script" and "<style" tag of a page's own files the
  /// attribute nonce="<nonce>", which the answer's security policy allows;
  /// applied before anything from outside (names, sections) is put in.
  static std::string markInline(std::string text, const std::string& nonce);

  /// The translation of key in one message text: the line "key = text",
  /// where a backslash before a newline continues the text on the next line.
  static std::optional<std::string> lookup(const std::string& messages, const std::string& key);

  /// Whether path names a directory (a page kept from an earlier request
  /// is known to be none).
  bool isDirectory(const std::string& path) const;

  /// The whole content of a regular file; nullopt when it cannot be read.
  static std::optional<std::string> readFile(const std::string& path);

 private:
  std::optional<std::string> readDocument(const std::string& path) const;

  std::string root_;
  FileCache& cache_;
  Filter allowed_;
};

}  // namespace kelvane
