/*
 * Tests the two generated forms and the default message files on real files in a temporary
 * directory. Constructing a Config on an existing file, or calling readFile, also writes whichever
 * default files are missing, so the tests prepare the directory first and then look at what was
 * created, kept or refused. Failures met during construction are read from firstError, while
 * direct calls to the write methods throw.
 */
#include "config/ConfigReport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/Config.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ConfigReportTest, FreshFileReadsBackWithTheDefaults) {
  TempDir dir;
  std::string path = dir.file("config");
  writeFile(path, "");
  Config config(path);  // a config whose user and group exist
  // The file written below carries these names as its user and group lines and is read back at
  // once, so they must exist on this machine.
  config.userName = Config::userNameOf(getuid());
  config.groupName = Config::groupNameOf(getgid());
  // The constructor found the config file and added the missing message files. Removing the config
  // file and the greeting makes readFile create both again.
  unlink(path.c_str());
  unlink(config.greetingFile().c_str());
  config.readFile();  // writes the default files, then reads them

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. They are exactly 0644 under any
  // umask, because writeConfigFile sets them with fchmod after opening.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::string text = readFile(path);
  // rfind with position 0 can match only at the very start, so a result of 0 means that the text
  // begins with this part.
  EXPECT_EQ(text.rfind("# Configuration of Kelvane\n# See config.html for details\n\n\n# 1. Features\n\n"
                       "audioCDSupport=on\n",
                       0),
            0u)
      << text;
  // The leading newline ties each key to the start of a line, so a key written live is not
  // mistaken for one behind "#".
  for (const char* line :
       {"\nCDROMs=auto\n", "\nCDwriters=auto\n", "\nmaxOpenSessions=auto\n",
        "\n#debug=Process,Server::noDisc()\n", "\n#defaultFilesDir=/etc/Kelvane/default_files\n",
        "\n#eMailOnError=", "\n#logoURL=", "\ngrowisofsPath=growisofs\n", "\ncdrecordArgs=\n",
        "\nportNo=12411\n"}) {
    EXPECT_TRUE(contains(text, line)) << line;
  }

  Config reread(path);
  ASSERT_FALSE(reread.firstError()) << reread.firstError()->message();
  Config defaults(dir.file("unused/config"));  // not readable: keeps the built-in defaults
  // One comparison covers all values the report shows. User and group are not among them and
  // maxOpenSessions always reads "auto" there, so these three are checked on the fields below.
  EXPECT_EQ(ConfigReport(reread).html(), ConfigReport(defaults).html());
  EXPECT_EQ(reread.maxOpenSessions, 0);
  EXPECT_EQ(reread.userName, config.userName);
  EXPECT_EQ(reread.groupName, config.groupName);
  // The written value equals the default of 12411, yet a line in the file counts as setting the
  // key.
  EXPECT_FALSE(reread.isUnset("portNo"));  // set by the written file

  EXPECT_EQ(readFile(config.greetingFile()),
            "Welcome to Kelvane.\n\nThis is the contents of " + config.greetingFile() + ".\n");
  // The $ names stay in the file as they are; nothing is filled in when it is written.
  EXPECT_EQ(readFile(config.waitForCDFile()),
            "Please put a blank CD-R(W) into CD-writer No. $writerNo ($writerType) within $reservedMinutes "
            "minutes.\n"
            "It is written and then ejected; take it out when the writer opens.\n");
}

TEST(ConfigReportTest, ExistingFilesAreNeverOverwritten) {
  TempDir dir;
  std::string path = dir.file("config");
  writeFile(path, "maxCopies = 3\n");
  writeFile(dir.file("greeting"), "mine\n");
  Config config(path);
  EXPECT_EQ(readFile(path), "maxCopies = 3\n");
  EXPECT_EQ(readFile(dir.file("greeting")), "mine\n");
  // Only this text was missing, so the constructor created it and left the other two files alone.
  EXPECT_TRUE(contains(readFile(dir.file("waitForCD")), "$reservedMinutes"));
  // Called directly, the method must refuse as well: O_EXCL makes the open fail on an existing
  // path.
  EXPECT_THROW(config.writeConfigFile(), Exception);
  EXPECT_EQ(readFile(path), "maxCopies = 3\n");
}

// The texts are written when missing, by root at the start, into a
// directory that the daemon's user may write where there is no accounts
// link: a link in their place must not make root create or fill its target.
TEST(ConfigReportTest, MissingTextsAreNotWrittenThroughALink) {
  TempDir dir;
  std::string path = dir.file("config");
  writeFile(path, "maxCopies = 3\n");
  // A link to a file that does not exist: an open with O_CREAT but without O_EXCL would create the
  // target.
  ASSERT_EQ(symlink(dir.file("made-by-greeting").c_str(), dir.file("greeting").c_str()), 0);
  writeFile(dir.file("roots"), "root's own\n");
  // The other case, a link to an existing file, whose content must not change.
  ASSERT_EQ(symlink(dir.file("roots").c_str(), dir.file("waitForCD").c_str()), 0);
  Config config(path);
  ASSERT_TRUE(config.firstError());
  EXPECT_EQ(config.firstError()->message(), "can't create " + dir.file("greeting"));
  struct stat st;
  // Looks at the target's own path, which must still not exist.
  EXPECT_NE(lstat(dir.file("made-by-greeting").c_str(), &st), 0);
  // Called directly because firstError names only the greeting, which leaves the refusal of this
  // second link unproven.
  EXPECT_THROW(config.writeReservationMessage(), Exception);
  EXPECT_EQ(readFile(dir.file("roots")), "root's own\n");
}

TEST(ConfigReportTest, ReportShowsValuesInForce) {
  TempDir dir;
  std::string path = dir.file("config");
  writeFile(path,
            "DVDSupport = off\nmaxOpenSessions = 3\nCDwriters = 0,1,0;1,5,0\n"
            "CDROMs = 0,2,0\neMailOnError = admin@here\norganization = Lab\n");
  Config config(path);
  ASSERT_FALSE(config.firstError()) << config.firstError()->message();
  // An item's active value can differ from its configured one, and the report has to show the
  // active one.
  config.item("cdrecordPath").activeValue = std::string("/usr/bin/cdrecord");
  // The types are filled in by hand, in the order of the CDwriters line: writer 0 is 0,1,0 and
  // writer 1 is 1,5,0.
  config.writers.at(0).type = "HL-DT-ST BD-RE BH16NS40 1.02";
  config.writers.at(1).type = "<b>odd</b> & co";
  config.readers.at(0).type = "FAKE-CD-ROM-52X  ";  // padded as the inquiry gives it
  std::string html = config.configReport();
  EXPECT_EQ(
      html.rfind("<html>\n<head><title>Configuration of Kelvane</title></head><body>\n\n"
                 "<h1># Configuration of Kelvane</h1>\n\n<h2># 1. Features</h2>\naudioCDSupport = on<br>\n",
                 0),
      0u);
  EXPECT_TRUE(html.ends_with("waitForCD = 10<br>\n</body>\n</html>\n"));
  struct Case {
    const char* part;
    bool present;
  };
  // Parts that must appear and parts that must not. The session limit shows as "auto" although the
  // file sets 3. The two DVD programs are left out because DVDSupport is off, and user and group
  // because they belong to the file only.
  const Case cases[] = {
      {"cdrecordPath = /usr/bin/cdrecord<br>\n", true},
      {"CDwriters = 0,1,0;1,5,0<br>\n", true},
      // The drives by their full type texts, escaped, before the line they explain.
      {"# CD-writer 0,1,0: HL-DT-ST BD-RE BH16NS40 1.02<br>\n# CD-writer 1,5,0: &lt;b&gt;odd&lt;/b&gt; &amp; "
       "co<br>\n"
       "CDwriters = ",
       true},
      {"<b>odd</b>", false},
      {"# CD-ROM 0,2,0: FAKE-CD-ROM-52X<br>\nCDROMs = 0,2,0<br>\n", true},
      {"maxOpenSessions = auto<br>\n", true},
      {"\neMailOnError = admin@here<br>\n", true},
      {"#logoURL = ", true},
      {"organization = Lab<br>\n", true},
      {"growisofsPath", false},
      {"DVDplusRW_formatPath", false},
      {"user =", false},
      {"group =", false},
      {"DVDSupport", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(contains(html, c.part), c.present);
  }
  // The DVDSupport condition holds for the plain form too, whereas user is left out of the HTML
  // form alone.
  EXPECT_FALSE(contains(ConfigReport(config).plain(), "growisofsPath"));
  EXPECT_TRUE(contains(ConfigReport(config).plain(), "\nuser="));
}

}  // namespace
}  // namespace kelvane
