/*
 * Exercises the decision whether a file of the page root may be sent, on a real temporary
 * directory whose files are linked, renamed and replaced between questions. One test runs a table
 * of steps against a single ServableFiles and its PathWatch, so each step starts from what the
 * earlier ones left and from answers already kept. The other checks the name rule alone, which
 * needs no file system.
 */
#include "web/ServableFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/PathWatch.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

using testing::TempDir;
using testing::writeFile;

// The answers are kept between requests: every change that makes a file
// private, or public again, must show in the next answer.
TEST(ServableFilesTest, KeptAnswersFollowEveryChange) {
  TempDir dir;
  const std::string root = dir.file("conf");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ServableFiles::Places places;
  places.root = root;
  places.configFile = root + "/config";
  places.accountsFile = root + "/accounts";
  places.greetingFile = root + "/greeting";
  places.waitForCDFile = root + "/waitForCD";
  places.logDir = root + "/log";  // not there yet
  // The home and spool directories lie outside the root and are never made, so private places that
  // do not exist must not disturb the answers.
  places.homeDir = dir.file("home");
  places.spoolDir = dir.file("spool");
  places.exportDir = root + "/export";
  for (const char* name : {"config", "accounts", "greeting", "waitForCD", "a.txt", "b.txt", "c.txt"})
    writeFile(root + "/" + name, name);
  ASSERT_EQ(::mkdir((root + "/export").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/docs").c_str(), 0755), 0);
  writeFile(root + "/docs/d.txt", "d");

  // Declared before files, which keeps a reference to it, and so destroyed after it.
  PathWatch watch;
  ServableFiles files(watch);
  auto f = [&](const std::string& name) { return root + "/" + name; };
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* path;
    bool servable;
  } steps[] = {
      {"a document", [] {}, "a.txt", true},
      {"the accounts", [] {}, "accounts", false},
      {"a missing document", [] {}, "new.txt", false},
      {"it is created", [&] { writeFile(f("new.txt"), ""); }, "new.txt", true},
      {"a document becomes a link to the accounts",
       [&] {
         ASSERT_EQ(::unlink(f("a.txt").c_str()), 0);
         ASSERT_EQ(::symlink(f("accounts").c_str(), f("a.txt").c_str()), 0);
       },
       "a.txt", false},
      {"a document becomes a hard link to the accounts",
       [&] {
         // A hard link has the same device and inode as the accounts and nothing in its name
         // tells, so it takes a comparison by identity to refuse it.
         ASSERT_EQ(::unlink(f("b.txt").c_str()), 0);
         ASSERT_EQ(::link(f("accounts").c_str(), f("b.txt").c_str()), 0);
       },
       "b.txt", false},
      {"the accounts are rewritten under a new identity, linked from a document",
       [&] {
         // Writing aside and renaming gives the name accounts a new inode. The old one stays alive
         // through b.txt, so its number cannot be reused and the next step can expect b.txt to be
         // servable.
         writeFile(f("accounts.tmp"), "new accounts");
         ASSERT_EQ(::rename(f("accounts.tmp").c_str(), f("accounts").c_str()), 0);
         ASSERT_EQ(::unlink(f("c.txt").c_str()), 0);
         ASSERT_EQ(::link(f("accounts").c_str(), f("c.txt").c_str()), 0);
       },
       "c.txt", false},
      {"the old accounts, still linked, are an ordinary file now", [] {}, "b.txt", true},
      {"the log directory appears", [&] {
         ASSERT_EQ(::mkdir(f("log").c_str(), 0755), 0);
         writeFile(f("log/notes.txt"), "");
       },
       "log/notes.txt", false},
      {"a directory on the way becomes the export directory",
       [&] {
         // The old directory moves aside first, because renaming docs onto an empty export would
         // replace it, and the last step needs it as export.old.
         ASSERT_EQ(::rename(f("export").c_str(), f("export.old").c_str()), 0);
         ASSERT_EQ(::rename(f("docs").c_str(), f("export").c_str()), 0);
       },
       "export/d.txt", false},
      {"and the old one an ordinary directory", [&] { writeFile(f("export.old/e.txt"), ""); }, "export.old/e.txt",
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(files.isServable(places, f(step.path)), step.servable);
    EXPECT_EQ(files.isServable(places, f(step.path)), step.servable) << "kept";
  }
  // Other places are other answers.
  ServableFiles::Places elsewhere = places;
  // new.txt was servable in the steps above. Naming it as the accounts file must refuse it at
  // once, and asking with the first places again must not return that refusal.
  elsewhere.accountsFile = f("new.txt");
  EXPECT_FALSE(files.isServable(elsewhere, f("new.txt")));
  EXPECT_TRUE(files.isServable(places, f("new.txt")));
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// The near misses matter as much as the hits: swp lacks the dot of the suffix, and a~b has its
// tilde in the middle.
TEST(ServableFilesTest, HiddenFilesAndEditorCopiesAreNeverServable) {
  struct Case {
    const char* name;
    bool hidden;
  } cases[] = {
      {".accounts.swp", true}, {"#config#", true},      {"greeting~", true},  {"accounts.bak", true},
      {"config.orig", true},   {".htaccess", true},     {"status.html", false}, {"swp", false},
      {"a~b", false},          {"backup.tar", false},   {"messages_de", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hidden, ServableFiles::isHiddenOrBackupName(c.name));
  }
}

}  // namespace
}  // namespace kelvane
