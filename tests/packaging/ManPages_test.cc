// The manual pages follow the programs they describe: every setting the
// daemon knows is in kelvane.conf(5), under the section of the generated
// file and with its default; every option and command that a program's
// usage text lists is in that program's page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/ConfigKeys.h"
#include "testing/Daemon.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

std::string page(const std::string& name) {
  return readFile(std::string(KELVANE_SOURCE_DIR) + "/man/" + name);
}

struct Setting {
  std::string section;
  std::string defaultText;
};

// ".It Cm key No = Li default" entries under ".Ss" headers. The default is
// shown as a literal (quotes of a value with blanks dropped, \(dq\(dq for an
// empty text) or as "Em none" for a text that is unset by default.
std::map<std::string, Setting> pageSettings(const std::string& text) {
  std::map<std::string, Setting> settings;
  std::string section;
  static const std::regex item(R"(^\.It Cm (\S+) No = (Li|Em) (.*)$)");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (line.rfind(".Ss ", 0) == 0) {
      section = line.substr(4);
    } else if (std::regex_match(line, m, item)) {
      std::string value = m[3];
      if (m[2] == "Em") value = "";
      if (value == "\\(dq\\(dq") value = "";
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      settings[m[1]] = {section, value};
    }
  }
  return settings;
}

TEST(ManPagesTest, ConfPageHasEverySettingWithItsSectionAndDefault) {
  TempDir dir;
  Config config(dir.file("none/config"));  // not readable: defaults throughout
  const std::string text = page("kelvane.conf.5");
  const auto documented = pageSettings(text);
  ASSERT_GT(documented.size(), 40u) << "the parser no longer reads the page";

  for (const ConfigKey& key : ConfigKeys::all()) {
    SCOPED_TRACE(key.name);
    const std::optional<std::string> value = key.shownValue(config);
    if (!value) {
      // Aliases, the log-level raisers and retired keys are named in the
      // text of the key they go with.
      EXPECT_NE(text.find(std::string("Cm ") + key.name), std::string::npos)
          << "kelvane.conf.5 never names " << key.name;
      continue;
    }
    auto it = documented.find(key.name);
    ASSERT_NE(it, documented.end()) << "kelvane.conf.5 lacks " << key.name;
    // The generated file's sections; what it never writes is in the last.
    const std::string header = ConfigKeys::sectionHeader(key.section);
    EXPECT_EQ(it->second.section, header.empty() ? "Other settings" : header.substr(2));
    // user and group fall back to root's names where "cdwriter" is unknown.
    if (key.name != std::string("user") && key.name != std::string("group")) {
      EXPECT_EQ(it->second.defaultText, *value);
    }
  }

  // And nothing documented that the reader does not know. (A homeDir line
  // sets HOME: keep the test process's.)
  const char* home = getenv("HOME");
  const std::string savedHome = home ? home : "";
  for (const auto& [key, setting] : documented) {
    SCOPED_TRACE(key);
    std::string error;
    try {
      config.setValue(1000, key, setting.defaultText.empty() ? "x" : setting.defaultText);
    } catch (const Exception& e) {
      error = e.message();
    }
    EXPECT_EQ(error.find("unknown symbol"), std::string::npos) << error;
  }
  if (home)
    setenv("HOME", savedHome.c_str(), 1);
  else
    unsetenv("HOME");
}

// The long options ("--name") of a usage text, and the words that begin its
// command lines (two blanks, a lower-case word).
std::set<std::string> longOptions(const std::string& usage) {
  std::set<std::string> found;
  static const std::regex option(R"(--[a-z][a-z0-9-]*)");
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator(); ++it)
    found.insert(it->str().substr(2));
  return found;
}

std::set<std::string> commandWords(const std::string& usage, const std::string& from,
                                   const std::string& until) {
  std::set<std::string> found;
  size_t start = from.empty() ? 0 : usage.find(from);
  size_t stop = until.empty() ? std::string::npos : usage.find(until, start);
  std::string part = usage.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
  static const std::regex word(R"((^|\n)  ([a-z][a-z+-]*)( |\n))");
  for (auto it = std::sregex_iterator(part.begin(), part.end(), word); it != std::sregex_iterator(); ++it)
    found.insert((*it)[2]);
  return found;
}

std::string usageOf(const std::string& program, const std::string& argument) {
  std::string out;
  runCommand({std::string(KELVANE_BINARY_DIR) + "/" + program, argument}, &out);
  return out;
}

TEST(ManPagesTest, EachProgramsPageHasTheOptionsAndCommandsOfItsUsage) {
  struct Case {
    std::string program, argument, page, commandsFrom, commandsUntil;
    size_t minCommands;
  };
  const Case cases[] = {
      {"kelvane-burn", "--help", "kelvane-burn.1", "Commands:", "Connection:", 10},
      {"kelvane-vdrive", "help", "kelvane-vdrive.1", "", "", 10},
      {"kelvane", "--help", "kelvane.8", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string usage = usageOf(c.program, c.argument);
    const std::string text = page(c.page);
    const auto options = longOptions(usage);
    ASSERT_FALSE(options.empty()) << usage;
    for (const auto& o : options) EXPECT_NE(text.find("Fl \\-" + o), std::string::npos) << "--" << o;
    // The choices an option lists ("--medium CD-R|DVD+RW|...").
    static const std::regex choices(R"(--[a-z-]+[ =]([A-Za-z0-9+-]+(\|[A-Za-z0-9+-]+)+))");
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), choices); it != std::sregex_iterator();
         ++it) {
      const std::string list = (*it)[1];
      size_t start = 0;
      while (start <= list.size()) {
        size_t bar = list.find('|', start);
        std::string choice = list.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        start = bar == std::string::npos ? list.size() + 1 : bar + 1;
        // A placeholder ("--times N|always"), not a word to type.
        if (std::regex_match(choice, std::regex("[A-Z]+"))) continue;
        const std::string quoted = std::regex_replace(choice, std::regex(R"(\+)"), "\\+");
        EXPECT_TRUE(std::regex_search(text, std::regex("(Cm |\\| )" + quoted + "( |\n)")))
            << "choice " << choice;
      }
    }
    const auto commands = commandWords(usage, c.commandsFrom, c.commandsUntil);
    EXPECT_GE(commands.size(), c.minCommands) << usage;
    for (const auto& command : commands)
      EXPECT_TRUE(std::regex_search(text, std::regex("\\.It Cm " + command + "( |\n)")))
          << "command " << command;
  }
}

TEST(ManPagesTest, VdrivePageNamesEveryMediumKind) {
  const std::string usage = usageOf("kelvane-vdrive", "help");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(usage, m, std::regex(R"(KIND is ([^(]*))"))) << usage;
  static const std::regex kind(R"([a-z][a-z0-9+-]*)");
  const std::string list = m[1];
  const std::string text = page("kelvane-vdrive.1");
  int kinds = 0;
  for (auto it = std::sregex_iterator(list.begin(), list.end(), kind); it != std::sregex_iterator(); ++it) {
    if (it->str() == "or") continue;
    ++kinds;
    EXPECT_TRUE(std::regex_search(
        text, std::regex("Cm ([a-z0-9+-]+ , )*" + std::regex_replace(it->str(), std::regex(R"(\+)"), "\\+") +
                         "( |\n)")))
        << it->str();
  }
  EXPECT_GE(kinds, 5);
}

}  // namespace
}  // namespace kelvane::testing
