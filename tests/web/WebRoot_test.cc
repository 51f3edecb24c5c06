// The web root we ship: every page and page part parses, every translated
// key is known in every language, and the static markup is well nested.
#include <dirent.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/Version.h"
#include "config/Config.h"
#include "testing/TempDir.h"
#include "testing/WebRootCheck.h"
#include "web/Status.h"

namespace kelvane::testing {
namespace {

const std::string kWebRoot = webRootDir();
const std::vector<std::string> kPages = {"status.html", "about.html", "config.html",
                                         "head",        "header",     "footer"};

// Finds the languages by their file names, so a new translation is tested without a change here.
// The plain "messages" file lacks the underscore and is left out. A directory that cannot be
// opened gives an empty list, which the count in the first test below refuses.
std::vector<std::string> languageFiles() {
  std::vector<std::string> files;
  if (DIR* d = opendir(kWebRoot.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind("messages_", 0) == 0) files.push_back(name);
    }
    closedir(d);
  }
  return files;
}

TEST(WebRootTest, MessageFilesParseWithoutDuplicates) {
  std::vector<std::string> files = languageFiles();
  ASSERT_GE(files.size(), 2u) << "German and French at least";
  files.push_back("messages");
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    std::string error;
    auto entries = parseMessages(readFile(kWebRoot + "/" + file), &error);
    EXPECT_EQ(error, "");
    EXPECT_FALSE(entries.empty());
  }
}

// Every fragment the server puts into the pages, with every state shown once.
struct Fragments {
  Fragments() {
    // An empty file gives a configuration with every key at its default.
    writeFile(dir.file("config"), "");
    config = std::make_unique<Config>(dir.file("config"));
    // With the users hidden, the session row takes the form that stands in for the name, and any
    // key in it is checked too.
    config->showUsers = false;
    Status status(*config);
    status.addSession("20260101", "12:00:00", "alice@10.0.0.7", 2048, "OK");
    StatusFigures f = status.stateFigures();  // the row, its user hidden
    // One writer for each state from 0 to 6, with percent and owner filled in for all, so a state
    // that shows either has a value to show.
    for (int state = 0; state <= 6; ++state) {
      DriveFigures w;
      w.number = state + 1;
      w.type = "drive";
      w.state = state;
      w.percent = 50;
      w.owner = "a@b";
      f.writers.push_back(w);
    }
    // The number is taken from the size before the push, which gives readers 1, 2 and 3 for the
    // states 0, 1 and 7.
    for (int state : {0, 1, 7}) {
      DriveFigures r;
      r.number = static_cast<int>(f.readers.size()) + 1;
      r.type = "reader";
      r.state = state;
      f.readers.push_back(r);
    }
    f.openConnections = 1;
    f.maxOpenConnections = 10;
    f.store = StoreView{3, 1, 2, 1024, 2048};
    f.slots = 2;
    f.maxMBytesPerSession = 800;
    // The same function that fills the real pages delivers the fragments, keyed by the comment in
    // status.html that each one replaces.
    for (const auto& [marker, text] : Status::sections(f)) byMarker[marker] = text;
    about = Status::aboutPage(*config);
  }
  TempDir dir;
  std::unique_ptr<Config> config;
  std::map<std::string, std::string> byMarker;
  std::string about;
};

// Gathers the keys from the fragments, the About page and the shipped files into one set, then
// compares it with every messages file in both directions: no key may be missing, and no language
// may have one that the English file lacks.
TEST(WebRootTest, EveryKeyOfThePagesIsTranslatedInEveryLanguage) {
  std::set<std::string> keys;
  Fragments fragments;
  std::string error;
  for (const auto& [marker, text] : fragments.byMarker)
    for (const auto& key : i18nKeys(text, &error)) keys.insert(key);
  for (const auto& key : i18nKeys(fragments.about, &error)) keys.insert(key);
  for (const auto& page : kPages) {
    SCOPED_TRACE(page);
    // A fresh string for every page, so an error is reported for the page it belongs to.
    std::string error;
    for (const auto& key : i18nKeys(readFile(kWebRoot + "/" + page), &error)) keys.insert(key);
    EXPECT_EQ(error, "");
  }
  ASSERT_FALSE(keys.empty());
  auto english = parseMessages(readFile(kWebRoot + "/messages"), &error);
  for (const auto& key : keys) EXPECT_TRUE(english.count(key)) << "messages lacks " << key;
  for (const auto& file : languageFiles()) {
    auto entries = parseMessages(readFile(kWebRoot + "/" + file), &error);
    for (const auto& key : keys) {
      // Colours are the administrator's choice for every language at once.
      if (key.rfind("color", 0) == 0) continue;
      EXPECT_TRUE(entries.count(key)) << file << " lacks " << key;
    }
    // The other direction: this finds an entry left behind or misspelt in a translation, which the
    // loop above cannot see.
    for (const auto& [key, text] : entries)
      EXPECT_TRUE(english.count(key)) << file << " has " << key << ", unknown in messages";
  }
}

TEST(WebRootTest, AboutPageIsTranslatedWhole) {
  // Every English text of the About page that is not a name: in German and
  // French none of them may stay as it is.
  Fragments fragments;
  std::string error;
  const auto english = parseMessages(readFile(kWebRoot + "/messages"), &error);
  const std::string shown = translated(fragments.about, english);
  const std::vector<std::string> texts = {kNotice, "Translation", "The local"};
  // The English page must hold these texts first. Otherwise their absence from the translated
  // pages below would prove nothing.
  for (const auto& text : texts) ASSERT_NE(shown.find(text), std::string::npos) << text;
  for (const char* file : {"messages_de", "messages_fr"}) {
    SCOPED_TRACE(file);
    auto entries = parseMessages(readFile(kWebRoot + "/" + file), &error);
    // try_emplace() leaves an existing translation alone and adds the English text where there is
    // none. A forgotten key thus shows up as English on the page and fails the search below.
    for (const auto& [key, text] : english) entries.try_emplace(key, text);  // as the server falls back
    const std::string page = translated(fragments.about, entries);
    for (const auto& text : texts) EXPECT_EQ(page.find(text), std::string::npos) << text;
  }
}

TEST(WebRootTest, PagesAreWellNestedAndCarryTheirMarkers) {
  struct Case {
    std::string page;
    std::vector<std::string> needles;
  };
  const Case cases[] = {
      {"status.html",
       {"<!DOCTYPE HTML", "<head>", "<body>", "</body>", "<!-- status -->", "<!-- writers -->",
        "<!-- CDROMs -->", "<!-- connects -->", "<!-- sessions -->", "<!-- store -->", "<!-- statistics -->",
        "@STATUSNO@", "/status.html?interval="}},
      {"about.html", {"<head>", "<body>"}},
      {"config.html", {"<!DOCTYPE HTML", "<!-- config -->"}},
      {"head", {"<head>", "charset=utf-8", "<style type=\"text/css\">"}},
      {"header", {"<body>", "<!-- logo -->", "@PRODUCT@", "/about.html", "/config.html"}},
      {"footer", {"</body>", "@VERSION@", "<time/>", "<dd/>", "@LOCALES@"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    std::string text = readFile(kWebRoot + "/" + c.page);
    for (const auto& needle : c.needles) EXPECT_NE(text.find(needle), std::string::npos) << needle;
    // In a part without such an address both searches give npos and are equal. Otherwise the first
    // address found must be the one of the DOCTYPE.
    EXPECT_EQ(text.find("http://www."), text.find("http://www.w3.org/TR/html4/loose.dtd"))
        << "no external resources";
  }
  // head and header open what footer closes: check them as one page.
  std::string page = readFile(kWebRoot + "/status.html");
  std::string error;
  auto english = parseMessages(readFile(kWebRoot + "/messages"), &error);
  // The parts cannot be checked one by one, since head and header leave elements open on purpose.
  std::string whole = assemble(page, readFile(kWebRoot + "/head"), readFile(kWebRoot + "/header"),
                               readFile(kWebRoot + "/footer"));
  EXPECT_EQ(nestingError(translated(whole, english)), "");

  // And once filled in, both as the status and as the error page.
  Fragments fragments;
  // Starts from a copy, because the error page below needs the page with its markers still in
  // place.
  std::string filled = whole;
  for (const auto& [marker, text] : fragments.byMarker) {
    size_t at = filled.find(marker);
    // This must stop the test: replace() with npos as its position would throw.
    ASSERT_NE(at, std::string::npos) << marker;
    filled.replace(at, marker.size(), text);
  }
  EXPECT_EQ(nestingError(translated(filled, english)), "");
  std::string failed = whole;
  // 15 is the length of the status marker. The other markers stay in the page as comments, which
  // the nesting check skips.
  failed.replace(failed.find("<!-- status -->"), 15,
                 Status::errorFragment("unknown group: x", "Run [groupadd x] as root."));
  EXPECT_EQ(nestingError(translated(failed, english)), "");
  // The About text comes from the server's own function rather than from the file, and still needs
  // the shared parts around it.
  std::string about = assemble(fragments.about, readFile(kWebRoot + "/head"), readFile(kWebRoot + "/header"),
                               readFile(kWebRoot + "/footer"));
  EXPECT_EQ(nestingError(translated(about, english)), "");
}

// Tests the checking functions themselves, since a check that accepts everything would let the
// tests above pass on broken pages.
TEST(WebRootCheckTest, FindsTheFaultsItIsMeantToFind) {
  struct Case {
    const char* text;
    bool nestingOk;
  };
  // Elements without an end tag, such as br and img, are fine. Crossed or unclosed elements are
  // not. Tags within comments and a "<" within a script must not be counted.
  const Case cases[] = {
      {"<html><body><div><p>x</p></div></body></html>", true},
      {"<div><br><img src=\"a\"></div>", true},
      {"<div><span></div></span>", false},
      {"<table><tr><td>x</td></tr>", false},
      {"<div><!-- <span> --></div><script>if (a < b) x();</script>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nestingError(c.text).empty(), c.nestingOk) << nestingError(c.text);
  }
  std::string error;
  parseMessages("a = 1\nb = 2\na = 3\n", &error);
  EXPECT_NE(error, "") << "duplicate key";
  parseMessages("no equals sign\n", &error);
  EXPECT_NE(error, "");
  // A backslash at the line's end joins the next line, so "one " and "two" become "one two".
  // Comments and blank lines are skipped, and spaces around the equals sign are optional. The
  // error left by the call before must be cleared by a good parse.
  auto entries = parseMessages("# c\nlong = one \\\ntwo\n\nx=y\n", &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(entries["long"], "one two");
  EXPECT_EQ(entries["x"], "y");
  i18nKeys("<i18n>open", &error);
  EXPECT_NE(error, "") << "unclosed marker";
}

}  // namespace
}  // namespace kelvane::testing
