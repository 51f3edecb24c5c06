/*
 * Checks that the table of keys, the reader in Config and the writer in ConfigReport agree with
 * one another. The first test walks the rows and checks the rules that the report generator and
 * the item lookup rely on. The second gives each written key a value other than its default,
 * generates the plain file, reads it into a new Config and compares. The third pins the whole text
 * of a default file, so a changed key, order, default or example in it shows up as a difference.
 */
#include "config/ConfigKeys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

#include "config/Config.h"
#include "config/ConfigReport.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

using testing::TempDir;
using testing::writeFile;

// A homeDir line sets HOME; the test process keeps its own.
class SavedHome {
 public:
  // The text is copied, since setenv may invalidate the pointer that getenv returned. had_ keeps
  // an unset HOME apart from an empty one, so the destructor knows whether to set or to unset it.
  SavedHome() {
    const char* home = getenv("HOME");
    if (home) saved_ = home;
    had_ = home != nullptr;
  }
  ~SavedHome() {
    if (had_)
      setenv("HOME", saved_.c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// A value unlike the key's default, in the file's syntax.
std::string otherValue(const ConfigKey& key, const Config& defaults) {
  // Held as a std::string so that == compares the characters; on key.name it would compare
  // pointers.
  const std::string name = key.name;
  // The process's own user and group, since an invented name may not exist on the machine that
  // runs the test.
  if (name == "user") return Config::userNameOf(getuid());
  if (name == "group") return Config::groupNameOf(getgid());
  if (name == "statusPortNo") return "8080";
  if (name == "CDROMs") return "0,1,0;1,2,3";
  if (name == "CDwriters") return "0,4,0";
  // Shown as "auto", so the digit rule below would not recognise it as a number.
  if (name == "maxOpenSessions") return "3";
  const std::string now = key.shownValue(defaults).value_or("");
  if (now == "on") return "off";
  if (now == "off") return "on";
  // Adds 7 to a value made only of digits: maxCopies 10 becomes 17. The check for empty comes
  // first because an empty string has no non-digit either, and stoi would throw on it.
  if (!now.empty() && now.find_first_not_of("0123456789") == std::string::npos)
    return std::to_string(std::stoi(now) + 7);
  // The blank inside tests that a value survives with its spaces, and the key's name makes the
  // text differ from key to key.
  return "/opt/other " + name;
}

TEST(ConfigKeysTest, TableIsWellFormed) {
  std::set<std::string> names;
  TempDir dir;
  // The directory "none" is not created, so no file can be read there and the built-in defaults
  // stay.
  Config defaults(dir.file("none/config"));
  size_t items = 0;
  ConfigSection lastSection = ConfigSection::none;
  for (const ConfigKey& key : ConfigKeys::all()) {
    SCOPED_TRACE(key.name);
    EXPECT_TRUE(names.insert(key.name).second) << "twice in the table";
    EXPECT_NE(std::string(key.meaning), "");
    const bool written = key.shown != ConfigShown::never;
    // Holds both ways: a written key needs a section to stand in, and a key that is never written
    // must not claim one.
    EXPECT_EQ(written, key.section != ConfigSection::none);
    if (written) {
      // Each section's keys together and the sections in order: every
      // header is written once.
      EXPECT_GE(key.section, lastSection);
      // Advanced by written keys only, so a row of section none between them does not reset the
      // order check.
      lastSection = key.section;
    }
    const bool example = key.shown == ConfigShown::example || key.shown == ConfigShown::exampleIfEmpty;
    // The generator passes the example to a std::string parameter when it has no value to write,
    // so a null there would be undefined behaviour.
    EXPECT_EQ(example, key.example != nullptr);
    if (written) {
      EXPECT_TRUE(key.shownValue(defaults).has_value()) << "written without a value";
    }
    if (std::holds_alternative<ConfigKey::Item>(key.storage)) {
      ++items;
      EXPECT_GE(defaults.findItem(key.name), 0);
    }
    // Compares addresses: find must return the row inside the table, not merely one with an equal
    // name.
    EXPECT_EQ(ConfigKeys::find(key.name), &key);
  }
  // Every item row was found in Config above and names are unique, so equal counts mean that
  // Config has no item without a row.
  EXPECT_EQ(items, defaults.items().size());
  EXPECT_EQ(ConfigKeys::find("portno"), nullptr);  // byte by byte
}

// Whatever a written key holds, the generated file reads back to it: a row
// whose reader and writer disagree shows here.
TEST(ConfigKeysTest, EveryWrittenKeyReadsBackFromTheGeneratedFile) {
  // Declared first and therefore destroyed last, after the Config objects whose homeDir lines
  // change HOME.
  SavedHome home;
  TempDir dir;
  Config defaults(dir.file("none/config"));
  writeFile(dir.file("config"), "");
  Config changed(dir.file("config"));
  int line = 0;
  std::map<std::string, std::string> given;
  for (const ConfigKey& key : ConfigKeys::all()) {
    // This also leaves DVDSupport, which the file does not show, at its default of on, so the keys
    // that depend on it are written and compared too.
    if (key.shown == ConfigShown::never) continue;
    SCOPED_TRACE(key.name);
    // Derived from the untouched defaults, so values set earlier in the loop have no influence.
    // The text is kept for the comparison after rereading.
    given[key.name] = otherValue(key, defaults);
    ASSERT_NO_THROW(changed.setValue(++line, key.name, given[key.name]));
  }
  const std::string file = dir.file("b/config");
  mkdir(dir.file("b").c_str(), 0700);
  writeFile(file, ConfigReport(changed).plain());
  Config reread(file);
  ASSERT_FALSE(reread.firstError()) << reread.firstError()->message();
  for (const ConfigKey& key : ConfigKeys::all()) {
    SCOPED_TRACE(key.name);
    switch (key.shown) {
      case ConfigShown::never:
        break;
      case ConfigShown::example:  // an example line sets nothing
        // A different value was set in changed, but the file holds only "#key=<example>", so the
        // reread Config must be back at the default.
        EXPECT_EQ(key.shownValue(reread), key.shownValue(defaults));
        break;
      default:
        if (key.name == std::string("maxOpenSessions")) {  // always written as "auto"
          EXPECT_EQ(reread.maxOpenSessions, 0);
          // Proves that the 3 was really set before writing; otherwise the 0 above could simply be
          // a value that never changed.
          EXPECT_EQ(changed.maxOpenSessions, 3);
        } else {
          EXPECT_EQ(key.shownValue(reread), given[key.name]);
        }
        break;
    }
  }
}

// The file a fresh installation gets, whole: its keys, order and examples are
// what administrators and their tools know.
TEST(ConfigKeysTest, FreshInstallationFileIsUnchanged) {
  TempDir dir;
  Config config(dir.file("none/config"));
  // Assigned to the fields directly, so the names do not pass through the reading of a user or
  // group line.
  config.userName = "cdwriter";
  config.groupName = "cdwriter";
  // An empty value is written in two ways: cdrecordArgs keeps its bare "cdrecordArgs=", while
  // eMailOnError turns into a "#" line with its example.
  EXPECT_EQ(ConfigReport(config).plain(),
            "# Configuration of Kelvane\n"
            "# See config.html for details\n"
            "\n"
            "\n# 1. Features\n\n"
            "audioCDSupport=on\nburnProof=off\ncdrdao=off\ncopySupport=on\nimageOnTheFly=on\n"
            "laser=on\nMP3decoding=on\nsimulation=off\nverify=on\n"
            "\n# 2. Server\n\n"
            "group=cdwriter\nuser=cdwriter\nportNo=12411\nstatusPortNo=0\nmaxOpenConnections=10\n"
            "#TLScertificateFile=/etc/ssl/kelvane/certificate.pem\n"
            "#TLSkeyFile=/etc/ssl/kelvane/key.pem\nTLSonly=off\n"
            "\n# 3. Directories\n\n"
            "exportDir=/etc/Kelvane/export\nhomeDir=/home/Kelvane\nlogDir=/var/log/Kelvane\n"
            "spoolDir=/var/spool/Kelvane\n"
            "\n# 4. Cache\n\n"
            "maxMBytesInSpoolDir=1600\nmaxMBytesPerSession=800\nmaxOpenSessions=auto\n"
            "reservedMBytes=10\n"
            "\n# 5. CD-ROM(s) and CD-writer(s)\n\n"
            "CDROMs=auto\nCDwriters=auto\ndefaultSpeed=4\nmaxSpeed=8\n"
            "\n# 6. Programs\n\n"
            "cdrdaoPath=cdrdao\ncdrecordPath=cdrecord\nDVDplusRW_formatPath=dvd+rw-format\n"
            "growisofsPath=growisofs\nmkisofsPath=mkisofs\nmpg123Path=mpg123\nogg123Path=ogg123\n"
            "soxPath=sox\n"
            "\n# 7. Options\n\n"
            "anonymousUse=on\ncdrecordArgs=\n#debug=Process,Server::noDisc()\n"
            "#defaultFilesDir=/etc/Kelvane/default_files\nejectOnDone=on\nejectOnReservation=on\n"
            "#eMailOnError=cd-admin@example.org\nlogLevel=1\n"
            "#logoURL=http://www.example.org/images/logo.png\nmaxCopies=10\n"
            "organization=unknown\nremoveSessions=off\nshowUsers=on\nwaitForCD=10\n");
}

}  // namespace
}  // namespace kelvane
