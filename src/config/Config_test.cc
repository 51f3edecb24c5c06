/*
 * Checks how Config turns the text of a configuration file into fields, named items, paths and a
 * first error. A typical test writes the file into a fresh temporary directory and then constructs
 * Config, which reads it at once, so the text must be on disk before that. Bad lines do not make
 * the constructor throw; the first one is held in firstError(). Lookups by item name do throw. A
 * read also changes process-wide state, the Log singleton and HOME, which outlasts the test that
 * caused it.
 */
#include "config/Config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "base/Log.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

using testing::TempDir;
using testing::writeFile;

std::string writerList(const Config& c) {
  std::string text;
  // The blank goes in only once text holds something, so two writers give "0,1,0 1,5,0" and none
  // give "".
  for (const auto& w : c.writers) text += (text.empty() ? "" : " ") + w.device;
  return text;
}

// A configuration directory whose message files exist, so that a read only
// touches the file under test.
struct ConfigDir {
  TempDir dir;
  ConfigDir() {
    writeFile(dir.file("greeting"), "hello\n");
    writeFile(dir.file("waitForCD"), "wait\n");
  }
  std::string path() const { return dir.file("config"); }
  // Ends with the opening quote of the echoed line; the caller appends key=value, the closing
  // quote and the reason.
  std::string errorPrefix(int line) const {
    return "error in " + path() + ": line " + std::to_string(line) + ": \"";
  }
};

TEST(ConfigTest, LinesGiveValuesOrErrors) {
  struct Case {
    std::string file;
    // Holds only what follows "error in <path>: line ", because the path differs for each row; it
    // therefore starts with the line number.
    std::string error;  // expected first error; empty: none
    // A function, not a value, since the Config it reads exists only inside the loop below.
    std::function<std::string(const Config&)> value;
    std::string expected;
  };
  auto maxCopies = [](const Config& c) { return std::to_string(c.maxCopies); };
  auto logLevel = [](const Config& c) { return std::to_string(c.logLevel); };
  auto verify = [](const Config& c) { return std::string(c.verify ? "on" : "off"); };
  // Goes through the lookup by name, while maxCopies above is a plain field; the two kinds have
  // different rules for integers.
  auto portNo = [](const Config& c) { return std::to_string(c.getActiveInt("portNo")); };
  auto organization = [](const Config& c) { return c.organization; };
  // The field maxCopies turns 99999999999 into 2147483647 without an error, while the item
  // gracetime rejects it and stays at 9. A second portNo line is an error and the first value
  // stays, but a second maxCopies line wins. The expected text echoes a line as key=value, so
  // blanks around the separator are gone. A device list keeps the entries read before a bad one:
  // "0,1,0;" fails on its empty tail and still yields one writer, and eleven writers yield ten.
  const Case cases[] = {
      {"portNo = 12411\n", "", portNo, "12411"},
      {"portNo=4000\n", "", portNo, "4000"},
      {"portNo 4000\n", "", portNo, "4000"},
      {"portNo == 4000\n", "", portNo, "4000"},
      {"portNo = 12411\nportNo = 12412\n", "2: \"portNo=12412\": portNo already set in line 1", portNo,
       "12411"},
      {"maxCopies = 5\nmaxCopies = 7\n", "", maxCopies, "7"},
      {"maxCopies = 12a\n", "1: \"maxCopies=12a\": invalid integer value", maxCopies, "10"},
      {"maxCopies\n", "", maxCopies, "0"},
      {"maxCopies = -3\n", "", maxCopies, "-3"},
      {"maxCopies = 99999999999\n", "", maxCopies, "2147483647"},
      {"gracetime = 12a\n", "1: \"gracetime=12a\": invalid integer <12a>",
       [](const Config& c) { return std::to_string(c.getActiveInt("gracetime")); }, "9"},
      {"gracetime = -4\n", "", [](const Config& c) { return std::to_string(c.getActiveInt("gracetime")); },
       "-4"},
      {"gracetime = 99999999999\n", "1: \"gracetime=99999999999\": invalid integer <99999999999>",
       [](const Config& c) { return std::to_string(c.getActiveInt("gracetime")); }, "9"},
      {"verify = yes\n", "1: \"verify=yes\": invalid boolean", verify, "on"},
      {"verify = On\n", "1: \"verify=On\": invalid boolean", verify, "on"},
      {"verify = off   \n", "", verify, "off"},
      {"verify\t0\n", "", verify, "off"},
      {"verify =\n", "1: \"verify=\": invalid boolean", verify, "on"},
      {"DVDSupport = false\n", "",
       [](const Config& c) { return std::string(c.getActiveBoolean("DVDSupport") ? "on" : "off"); }, "off"},
      {"reservedMBytes = 3\n", "", [](const Config& c) { return std::to_string(c.reservedMBytes); }, "10"},
      {"statusPortNo = 65616\n", "", [](const Config& c) { return std::to_string(c.statusPortNo); }, "80"},
      {"maxOpenSessions = 3\n", "", [](const Config& c) { return std::to_string(c.maxOpenSessions); }, "3"},
      {"maxOpenSessions = auto\n", "", [](const Config& c) { return std::to_string(c.maxOpenSessions); },
       "0"},
      {"logVerbose = on\n", "", logLevel, "4"},
      {"logVerbose = on\nlogLevel = 2\n", "", logLevel, "2"},
      {"logLevel = 6\nlogRequests = on\n", "", logLevel, "6"},
      {"logSubProcess = off\n", "", logLevel, "1"},
      {"# a comment\n\n   \n", "", logLevel, "1"},
      {"  # not a comment\n", "1: \"#=not a comment\": unknown symbol", logLevel, "1"},
      {"frobnicate = 1\n", "1: \"frobnicate=1\": unknown symbol", logLevel, "1"},
      {"speed = 4\n", "1: \"speed=4\": use defaultSpeed and maxSpeed", logLevel, "1"},
      {"imageFile = /x\n", "1: \"imageFile=/x\": now internal, remove line", logLevel, "1"},
      {"maxStoreMBs = 5\n", "1: \"maxStoreMBs=5\": : use maxMBytesInSpoolDir (see Kelvane/config.eg)",
       logLevel, "1"},
      {"organization = My  Org \r\n", "", organization, "My  Org \r"},
      {"organization =\n", "", organization, ""},
      {"CDwriters = 0,1,0;1,5,0\nCDwriter = 0,4,0\n", "", writerList, "0,1,0 1,5,0 0,4,0"},
      {"CDwriters = 0,1,0;\n", "1: \"CDwriters=0,1,0;\": invalid value", writerList, "0,1,0"},
      {"CDwriters = auto\n", "", writerList, ""},
      {"CDwriters = 0 ,1,0\n", "1: \"CDwriters=0 ,1,0\": invalid value", writerList, ""},
      {"cdrecordDevArg = 0, 1,  2 trailing;3,4,5\n", "", writerList, "0,1,2 3,4,5"},
      {"CDwriters = 0,1,0;0,2,0;0,3,0;0,4,0;0,5,0;0,6,0;0,7,0;0,8,0;0,9,0;1,0,0;1,1,0\n",
       "1: \"CDwriters=0,1,0;0,2,0;0,3,0;0,4,0;0,5,0;0,6,0;0,7,0;0,8,0;0,9,0;1,0,0;1,1,0\": "
       "too many CD-writers (at most 10)",
       [](const Config& c) { return std::to_string(c.writers.size()); }, "10"},
      {"CDROMs = 1,2,3\nCDROM = 0,0,0\n", "",
       [](const Config& c) { return c.readers.at(0).device + " " + c.readers.at(1).device; }, "1,2,3 0,0,0"},
      {"user = no-such-user-kelvane\n",
       "1: \"user=no-such-user-kelvane\": unknown user: no-such-user-kelvane",
       [](const Config& c) { return c.userName == "no-such-user-kelvane" ? "changed" : "kept"; }, "kept"},
      {"group = root\nuser = root\n", "",
       [](const Config& c) { return c.groupName + " " + std::to_string(c.groupId); }, "root 0"},
      // Three bad lines: only the first is kept, the good ones still apply.
      {"bad1 = x\nmaxCopies = 3\nbad2\nverify = maybe\n", "1: \"bad1=x\": unknown symbol", maxCopies, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A new directory and Config for each row, so that no field value carries over from the row
    // before.
    ConfigDir dir;
    writeFile(dir.path(), c.file);
    Config config(dir.path());
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, that is, when there is an
      // error to dereference.
      EXPECT_FALSE(config.firstError()) << config.firstError()->message();
    } else {
      // ASSERT leaves the test here, since the next line dereferences the error.
      ASSERT_TRUE(config.firstError());
      EXPECT_EQ(config.firstError()->message(), "error in " + dir.path() + ": line " + c.error);
    }
    // Checked for rows with an error too: after "maxCopies = 12a" the value must still be 10.
    EXPECT_EQ(c.value(config), c.expected);
  }
}

TEST(ConfigTest, LongLineCountsAsTwoLines) {
  ConfigDir dir;
  // The first 1023 characters are one line; the rest ("#...") a comment line.
  std::string first = "organization=" + std::string(1010, 'a');
  // "organization=" has 13 characters, and 13 + 1010 = 1023 fills the first piece exactly. The
  // second piece then begins with "#" and is skipped; any other first character would make it a
  // setting of its own.
  writeFile(dir.path(), first + "#rest of the long line\nbogus\n");
  Config config(dir.path());
  EXPECT_EQ(config.organization, std::string(1010, 'a'));
  ASSERT_TRUE(config.firstError());
  EXPECT_EQ(config.firstError()->message(), dir.errorPrefix(3) + "bogus=\": unknown symbol");
}

TEST(ConfigTest, OnlyTheFirstErrorIsLogged) {
  ConfigDir dir;
  // The log must be directed here and opened before Config is constructed, because the constructor
  // already logs the error.
  Log::get().setLogDir(dir.dir.path());
  Log::get().open(false);
  writeFile(dir.path(), "bad1 = x\nbad2 = y\nbad3 = z\n");
  Config config(dir.path());
  std::string log = testing::readFile(dir.dir.file("log"));
  EXPECT_NE(log.find("L1 " + dir.errorPrefix(1) + "bad1=x\": unknown symbol"), std::string::npos) << log;
  EXPECT_EQ(log.find("bad2"), std::string::npos) << log;
}

TEST(ConfigTest, LogSettingsFollowEachRead) {
  ConfigDir dir;
  // logDir points into the temporary directory, so that the read does not send the log elsewhere.
  writeFile(dir.path(), "logLevel = 7\ndebug = Process\nlogDir = " + dir.dir.path() + "\n");
  Config config(dir.path());
  EXPECT_EQ(Log::get().level(), 7);
  EXPECT_TRUE(Log::get().debugOn("Process"));
  // Only the name listed after "debug" is switched on.
  EXPECT_FALSE(Log::get().debugOn("threads"));
}

TEST(ConfigTest, RereadKeepsValuesOfRemovedLinesAndRebuildsDevices) {
  ConfigDir dir;
  writeFile(dir.path(), "maxCopies = 5\nportNo = 3000\nCDwriters = 0,1,0\n");
  Config config(dir.path());
  ASSERT_FALSE(config.firstError());
  // The new text drops maxCopies and CDwriters, to show that a removed line is treated differently
  // for a plain value and for a device list.
  writeFile(dir.path(), "portNo = 3001\n");
  config.readFile();  // portNo may be set again in a new read
  // A read does not go back to defaults first: 5 comes from the first file.
  EXPECT_EQ(config.maxCopies, 5);
  EXPECT_EQ(config.getActiveInt("portNo"), 3001);
  // The device lists are filled anew by each read, so without a CDwriters line nothing remains.
  EXPECT_TRUE(config.writers.empty());
  EXPECT_TRUE(config.isUnset("gracetime"));
  EXPECT_FALSE(config.isUnset("portNo"));
}

TEST(ConfigTest, HomeDirSetsHome) {
  ConfigDir dir;
  writeFile(dir.path(), "homeDir = " + dir.dir.file("home") + "\n");
  Config config(dir.path());
  // Must come first: building a std::string from a null pointer is undefined.
  ASSERT_NE(getenv("HOME"), nullptr);
  EXPECT_EQ(std::string(getenv("HOME")), dir.dir.file("home"));
}

TEST(ConfigTest, PathsComeFromTheConfigFile) {
  ConfigDir dir;
  writeFile(dir.path(), "");
  Config config(dir.path());
  // The directory is the config file's path up to and including the last slash; the files below
  // are its siblings.
  EXPECT_EQ(config.configDir(), dir.dir.path() + "/");
  EXPECT_EQ(config.accountsFile(), dir.dir.file("accounts"));
  EXPECT_EQ(config.greetingFile(), dir.dir.file("greeting"));
  EXPECT_EQ(config.waitForCDFile(), dir.dir.file("waitForCD"));
}

TEST(ConfigTest, LookupsCheckNameAndType) {
  ConfigDir dir;
  writeFile(dir.path(), "cdrecordPath = /opt/cdrecord\n");
  Config config(dir.path());
  struct Case {
    // Wrapped in a function so that the exception is thrown inside the try block, not while the
    // table is built.
    std::function<void()> lookup;
    std::string error;
  };
  const Case cases[] = {
      {[&] { config.getActiveValue("nothing"); }, "nothing does not exist"},
      {[&] { config.getActiveInt("nothing"); }, "nothing does not exist"},
      {[&] { config.item("nothing"); }, "nothing does not exist"},
      {[&] { config.getActiveBoolean("portNo"); }, "invalid item in getActiveBoolean"},
      {[&] { config.getActiveInt("simulation"); }, "invalid item in getActiveInt"},
      {[&] { config.getActiveValue("portNo"); }, "invalid item in getActiveValue"},
      {[&] { config.getDefaultValue("cdrdao"); }, "invalid item in getDefaultValue"},
      {[&] { config.getConfigValue("gracetime"); }, "invalid item in getConfigValue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      c.lookup();
      // Reached only when the lookup returned; a non-fatal failure, so the remaining rows still
      // run.
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
  // The configured value and the built-in default are kept apart: setting cdrecordPath leaves its
  // default at "cdrecord".
  EXPECT_EQ(config.getConfigValue("cdrecordPath"), "/opt/cdrecord");
  EXPECT_EQ(config.getDefaultValue("cdrecordPath"), "cdrecord");
  EXPECT_EQ(config.getDefaultValue("exportDir"), "/etc/Kelvane/export");
  EXPECT_EQ(config.getActiveValue("overburnSupportArgs"), "-dao -overburn");
  EXPECT_FALSE(config.getActiveBoolean("simulation"));
  // Adding or removing a built-in item means changing this number.
  EXPECT_EQ(config.items().size(), 22u);
  // Starts at 1 to compare each item with the one before; strictly ascending order also rules out
  // duplicate names.
  for (size_t i = 1; i < config.items().size(); ++i)
    EXPECT_LT(config.items()[i - 1].name, config.items()[i].name);
  EXPECT_EQ(config.findItem("DVDSupport"), 0);  // upper case sorts first
  // The name portNo is already taken, and a second item under it must be refused.
  EXPECT_THROW(config.addItem(ConfigItem{"portNo", 1, 1, 1}), Exception);
}

TEST(ConfigTest, MissingFileIsAFirstErrorWhenItCannotBeCreated) {
  TempDir dir;
  // The parent directory does not exist, so the file can be neither read nor created. The
  // constructor still returns, and the message carries no line number.
  std::string path = dir.file("no-such-dir/config");
  Config config(path);
  ASSERT_TRUE(config.firstError());
  EXPECT_EQ(config.firstError()->message(), "can't create configFile " + path);
}

TEST(ConfigTest, SplitLineRule) {
  struct Case {
    std::string line, key, value;
  };
  // Blanks, tabs and "=" after the key all count as separator, so "=\t=" is skipped whole. Blanks
  // inside the value stay, those at its end go, and "\r" is kept. "#" starts a comment only as the
  // very first character; after a blank it belongs to the key.
  const Case cases[] = {
      {"key value\n", "key", "value"},
      {"\t key=\t=value with  blanks \t\n", "key", "value with  blanks"},
      {"#key value\n", "", ""},
      {" #key value", "#key", "value"},
      {"key\n", "key", ""},
      {"key=value\r\n", "key", "value\r"},
      {"\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto [key, value] = Config::splitLine(c.line);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(value, c.value);
  }
}

}  // namespace
}  // namespace kelvane
