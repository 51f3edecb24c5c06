#include "web/Templates.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/PathWatch.h"
#include "testing/TempDir.h"
#include "web/FileCache.h"

namespace kelvane {
namespace {

using testing::TempDir;
using testing::writeFile;

// The search resumes behind each inserted text, otherwise the first row would never end: in
// "a-a-a" the "a" at 0 becomes "aa", from becomes 2, and the next hit is at 3. An empty pattern
// returns the text unchanged, since it would be found again at every position.
TEST(TemplatesTest, ReplaceGoesOnAfterTheReplacement) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;
  } cases[] = {
      {"a-a-a", "a", "aa", "aa-aa-aa"},
      {"@P@@P@", "@P@", "x", "xx"},
      {"none", "@P@", "x", "none"},
      {"<head>", "<head>", "<head>\n<meta>", "<head>\n<meta>"},
      {"abc", "", "x", "abc"},
      // Patterns searched by their rare byte ("@", "!"), also off its start.
      {"x@x@y", "x@y", "Z", "x@Z"},
      {"a@a@", "a@", "a", "aa"},
      {"x@", "@xy", "Z", "x@"},
      {"<!-- a --><!-- b -->", "<!-- b -->", "B", "<!-- a -->B"},
      {"\xf6\xf6", "\xf6", "\xc3\xb6", "\xc3\xb6\xc3\xb6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Templates::replace(c.text, c.pattern, c.replacement), c.expected);
  }
}

// The search by rarest byte finds what std::string::find finds: every
// pattern of the pages at every position of markup-like texts, also where
// the rare byte occurs without the rest, near both ends, and after "from".
TEST(TemplatesTest, FindAgreesWithThePlainSearch) {
  const std::vector<std::string> patterns = {
      "<head>", "</body>", "<i18n>", "</i18n>", "@PORT@", "<!-- status -->", "utf-8", "<dd/>",
      "\xf6",   "y",       "yy",     "a",       "",       "<time/>",         "@@",    "x@y"};
  std::vector<std::string> texts = {"",
                                    "<",
                                    "y",
                                    "<bod",
                                    "<body",
                                    "</body>",
                                    "@PORT@@PORT@",
                                    "yyy@@@",
                                    "<i18n>a</i18n><i18n>b</i18n>",
                                    "<time/<time/>"};
  // Pseudo-random texts over the patterns' bytes, so near misses abound.
  const std::string alphabet = "<>/!-@ abdeghimnorstuy18\xf6PORT";
  unsigned seed = 12345;
  for (int t = 0; t < 200; ++t) {
    std::string text;
    const int length = t % 60;
    for (int i = 0; i < length; ++i) {
      seed = seed * 1103515245 + 12345;
      if (seed % 7 == 0) {
        text += patterns[(seed >> 8) % patterns.size()];
      } else {
        text += alphabet[(seed >> 16) % alphabet.size()];
      }
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    for (const std::string& pattern : patterns) {
      for (size_t from = 0; from <= text.size() + 1; ++from) {
        ASSERT_EQ(Templates::find(text, pattern, from), text.find(pattern, from))
            << "text <" << text << "> pattern <" << pattern << "> from " << from;
      }
    }
  }
}

TEST(TemplatesTest, LookupFindsTheKeyAtALineStart) {
  const std::string messages =
      "# title = comment\n"
      "titles= Wrong\n"
      "title = Status\n"
      "Page built=Built\n"
      "long = one \\\n two\\\nthree\n"
      "back = a\\b\n"
      "crlf = text\r\n"
      "empty =\n"
      "last = no newline";
  struct Case {
    const char* key;
    const char* expected;  // nullptr: not found
  } cases[] = {
      {"title", "Status"}, {"titles", "Wrong"}, {"Page built", "Built"}, {"long", "one  twothree"},
      {"back", "a\\b"},    {"crlf", "text"},    {"empty", ""},           {"last", "no newline"},
      {"Title", nullptr},  {"titl", nullptr},   {"missing", nullptr},    {"Page", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = Templates::lookup(messages, c.key);
    if (c.expected == nullptr)
      EXPECT_FALSE(got.has_value()) << *got;
    else
      EXPECT_EQ(got.value_or("<none>"), c.expected);
  }
}

AcceptLanguage* languages(AcceptLanguage& list, std::initializer_list<const char*> words) {
  for (const char* w : words) list.add(w);
  return &list;
}

// Entries are tried in order with exact suffixes. For "en", "de" the missing status_en.html leads
// to the plain file before German gets a turn. In "v.d/page" the last dot belongs to the
// directory, so the variant tried is "v.d/page_de" and, as it is absent, the plain file is used.
TEST(TemplatesTest, ReadLocalizedPicksTheFirstVariantThatExists) {
  TempDir dir;
  writeFile(dir.file("status.html"), "plain");
  writeFile(dir.file("status_de.html"), "german");
  writeFile(dir.file("status_fr_CA.html"), "canadian");
  writeFile(dir.file("head"), "head");
  writeFile(dir.file("head_de"), "kopf");
  mkdir(dir.file("v.d").c_str(), 0700);
  writeFile(dir.file("v.d/page"), "in dotted dir");
  struct Case {
    std::initializer_list<const char*> words;
    const char* file;
    const char* expected;
  } cases[] = {
      {{"de"}, "status.html", "german"},
      {{"en", "de"}, "status.html", "plain"},
      {{"fr", "de"}, "status.html", "german"},
      {{"de-at"}, "status.html", "plain"},  // no fall-back from de_AT to de
      {{"fr-ca"}, "status.html", "canadian"},
      {{}, "status.html", "plain"},
      {{"de"}, "head", "kopf"},
      {{"de"}, "v.d/page", "in dotted dir"},
  };
  PathWatch watch;
  FileCache cache(watch);
  Templates templates(dir.path(), cache);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + std::string(" ") + std::to_string(c.words.size()));
    AcceptLanguage list;
    languages(list, c.words);
    EXPECT_EQ(templates.readLocalized(list, dir.file(c.file)), c.expected);
  }
  AcceptLanguage de;
  de.add("de");
  // Caught by hand because the message is checked too; it names the plain path, not the "_de"
  // variant that was tried first.
  try {
    templates.readLocalized(de, dir.file("footer"));
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "Cannot open " + dir.file("footer"));
  }
}

// Only the existence of the properties file counts, so empty ones will do. "de-at" asks for
// Messages_de_AT.properties and does not fall back to "de".
TEST(TemplatesTest, ChooseLanguageNeedsTheAppletsMessageFile) {
  TempDir dir;
  mkdir(dir.file("Tessaly").c_str(), 0700);
  mkdir(dir.file("Tessaly/i18n").c_str(), 0700);
  writeFile(dir.file("Tessaly/i18n/Messages_de.properties"), "");
  writeFile(dir.file("Tessaly/i18n/Messages_pt_BR.properties"), "");
  struct Case {
    std::initializer_list<const char*> words;
    const char* language;
    const char* country;
  } cases[] = {
      {{"fr", "de"}, "de", ""},
      {{"pt-br", "de"}, "pt", "BR"},
      {{"de-at"}, "", ""},
      {{"en"}, "", ""},
  };
  PathWatch watch;
  FileCache cache(watch);
  Templates templates(dir.path(), cache);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    // A new list for each row, because the choice is remembered in the list and would answer for
    // the next row.
    AcceptLanguage list;
    languages(list, c.words);
    auto [language, country] = templates.chooseLanguage(list);
    EXPECT_EQ(language, c.language);
    EXPECT_EQ(country, c.country);
  }
}

TEST(TemplatesTest, TranslateUsesTheBrowsersLanguagesThenTheDefault) {
  TempDir dir;
  writeFile(dir.file("messages"), "title = Status\nReload = Reload\nnested = <i18n>title</i18n>!\n");
  writeFile(dir.file("messages_de"), "title = Zustand\n");
  // "nested" translates to text that holds a marker, so it is put in front of the rest and scanned
  // again, which makes its inner "title" German in the first row. The last marker is unclosed and
  // loses only its opening.
  const std::string page =
      "<i18n>title</i18n>/<i18n>Reload</i18n>/<i18n>unknown</i18n>/<i18n>nested</i18n>/<i18n>open";
  struct Case {
    std::initializer_list<const char*> words;
    const char* expected;
  } cases[] = {
      {{"de"}, "Zustand/Reload/unknown/Zustand!/open"},
      {{"fr", "en"}, "Status/Reload/unknown/Status!/open"},
  };
  PathWatch watch;
  FileCache cache(watch);
  Templates templates(dir.path(), cache);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    AcceptLanguage list;
    languages(list, c.words);
    EXPECT_EQ(templates.translate(list, page), c.expected);
  }
}

// Files are kept in memory between requests; an edit must show at once.
TEST(TemplatesTest, AnEditedFileIsReadAgain) {
  TempDir dir;
  const std::string messages = dir.file("messages"), page = dir.file("page.html");
  // Modified long ago, so that the first reads are kept.
  auto age = [](const std::string& path) {
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  PathWatch watch;
  FileCache cache(watch);
  Templates templates(dir.path(), cache);
  AcceptLanguage none;
  auto show = [&] {
    return templates.readLocalized(none, page) + templates.translate(none, "<i18n>k</i18n>");
  };
  struct Step {
    const char* what;
    const char* page;  // nullptr: unchanged
    const char* messages;
    bool old;  // the old modification time put back after the edit
    const char* expected;
  } steps[] = {
      {"first read", "P1", "k = v1\n", true, "P1v1"},
      {"again, unchanged", nullptr, nullptr, true, "P1v1"},
      {"same size, new time", "P2", "k = v2\n", false, "P2v2"},
      {"kept again", nullptr, nullptr, true, "P2v2"},
      {"same size, same old time", "P3", "k = v3\n", true, "P3v3"},
      {"other size", "Page4", "k = value4\n", true, "Page4value4"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.page) writeFile(page, s.page);
    if (s.messages) writeFile(messages, s.messages);
    if (s.old) {
      age(page);
      age(messages);
    }
    EXPECT_EQ(show(), s.expected);
    EXPECT_EQ(show(), s.expected);
  }
  ASSERT_EQ(::unlink(messages.c_str()), 0);
  EXPECT_EQ(templates.translate(none, "<i18n>k</i18n>"), "k");
  EXPECT_EQ(templates.translate(none, "<i18n>k</i18n>"), "k");
  writeFile(messages, "k = back\n");  // a missing file is not remembered for ever
  EXPECT_EQ(templates.translate(none, "<i18n>k</i18n>"), "back");
  ASSERT_EQ(::unlink(page.c_str()), 0);
  EXPECT_THROW(templates.readLocalized(none, page), Exception);
}

// Page requests run on threads of their own and share what is kept.
TEST(TemplatesTest, RequestsShareTheKeptFilesSafely) {
  TempDir dir;
  writeFile(dir.file("messages"), "a = 1\nb = 2\n");
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("messages").c_str(), old, 0), 0);
  PathWatch watch;
  FileCache cache(watch);
  Templates templates(dir.path(), cache);
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized afterwards; each thread appends only to its own
  // element, so the strings need no lock.
  std::vector<std::string> results(4);
  for (size_t t = 0; t < results.size(); ++t) {
    // t is copied because the loop goes on changing it; the rest may be captured by reference, as
    // the threads are joined before those objects go away.
    threads.emplace_back([&, t] {
      AcceptLanguage none;
      for (int i = 0; i < 100; ++i)
        results[t] += templates.translate(none, "<i18n>a</i18n><i18n>b" + std::to_string(i % 3) + "</i18n>");
    });
  }
  for (std::thread& t : threads) t.join();
  std::string expected;
  // "b0" to "b2" are not in the file, which has only "b", so these keys come back as they are. The
  // threads thus share remembered misses as well as the hit for "a".
  for (int i = 0; i < 100; ++i) expected += "1b" + std::to_string(i % 3);
  for (const std::string& r : results) EXPECT_EQ(r, expected);
}

TEST(TemplatesTest, MarkInlineGivesOnlyRealTagsTheNonce) {
  struct Case {
    const char* text;
    const char* marked;
  };
  const Case cases[] = {
      {"<style>a{}</style>", "<style nonce=\"N1\">a{}</style>"},
      {"<script type=\"text/javascript\">x</script>",
       "<script nonce=\"N1\" type=\"text/javascript\">x</script>"},
      {"<SCRIPT>x</SCRIPT><script\nsrc=a>", "<SCRIPT nonce=\"N1\">x</SCRIPT><script nonce=\"N1\"\nsrc=a>"},
      {"<styles><scripting>", "<styles><scripting>"},
      {"<style><style>", "<style nonce=\"N1\"><style nonce=\"N1\">"},
      {"no tags", "no tags"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Templates::markInline(c.text, "N1"), c.marked);
  }
  EXPECT_EQ(Templates::markInline("<style>", ""), "<style>");
}

}  // namespace
}  // namespace kelvane
