/*
 * Checks which files below a page root may be sent, using real directories in a temporary place.
 * Two tests ask ServableFiles::isServable with a PathWatch behind it: one changes files between
 * the questions, the other sets many kinds of file and link side by side. The other two call the
 * static name rules directly, one with fixed names and one with the names found in the shipped web
 * directory. The tests share no state, but the steps inside the first one build on each other and
 * must keep their order.
 */
#include "web/ServableFiles.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/PathWatch.h"
#include "testing/TempDir.h"
#include "testing/WebRootCheck.h"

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
  // The documents lie in the administrator's directory, where anything may
  // be sent that is not private.
  ASSERT_EQ(::mkdir((root + "/pages").c_str(), 0755), 0);
  ServableFiles::Places places;
  places.root = root;
  places.configFile = root + "/config";
  places.accountsFile = root + "/pages/accounts";
  places.greetingFile = root + "/greeting";
  places.waitForCDFile = root + "/waitForCD";
  places.logDir = root + "/pages/log";  // not there yet
  places.homeDir = dir.file("home");
  places.spoolDir = dir.file("spool");
  places.exportDir = root + "/pages/export";
  for (const char* name : {"config", "greeting", "waitForCD"}) writeFile(root + "/" + name, name);
  for (const char* name : {"accounts", "a.txt", "b.txt", "c.txt"}) writeFile(root + "/pages/" + name, name);
  ASSERT_EQ(::mkdir((root + "/pages/export").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/pages/docs").c_str(), 0755), 0);
  writeFile(root + "/pages/docs/d.txt", "d");

  PathWatch watch;
  ServableFiles files(watch);
  auto f = [&](const std::string& name) { return root + "/pages/" + name; };
  // One change and the answer expected right after it. Later steps use what earlier ones left:
  // b.txt, linked to the accounts, still holds the old accounts after they are replaced.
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
         // The old name must go first, since symlink() and link() fail on a name that exists. A
         // failed ASSERT in here leaves the lambda and not the test, so the following steps still
         // run.
         ASSERT_EQ(::unlink(f("a.txt").c_str()), 0);
         ASSERT_EQ(::symlink(f("accounts").c_str(), f("a.txt").c_str()), 0);
       },
       "a.txt", false},
      {"a document becomes a hard link to the accounts",
       [&] {
         ASSERT_EQ(::unlink(f("b.txt").c_str()), 0);
         // Two names of one inode: there is no link to resolve and the real path is a document's,
         // so the comparison of identities has to refuse it.
         ASSERT_EQ(::link(f("accounts").c_str(), f("b.txt").c_str()), 0);
       },
       "b.txt", false},
      {"the accounts are rewritten under a new identity, linked from a document",
       [&] {
         writeFile(f("accounts.tmp"), "new accounts");
         // rename() puts another inode under the configured name, while the old one lives on as
         // b.txt. The identity of the accounts must be looked up again, or c.txt would pass for a
         // document.
         ASSERT_EQ(::rename(f("accounts.tmp").c_str(), f("accounts").c_str()), 0);
         ASSERT_EQ(::unlink(f("c.txt").c_str()), 0);
         ASSERT_EQ(::link(f("accounts").c_str(), f("c.txt").c_str()), 0);
       },
       "c.txt", false},
      {"the old accounts, still linked, are an ordinary file now", [] {}, "b.txt", true},
      {"the log directory appears",
       [&] {
         // The places named this directory from the start, when there was nothing to identify. Its
         // creation has to count as a change, or notes.txt would be judged without it.
         ASSERT_EQ(::mkdir(f("log").c_str(), 0755), 0);
         writeFile(f("log/notes.txt"), "");
       },
       "log/notes.txt", false},
      {"a directory on the way becomes the export directory",
       [&] {
         ASSERT_EQ(::rename(f("export").c_str(), f("export.old").c_str()), 0);
         // The configured path pages/export now leads to what was docs, so d.txt becomes private
         // without being touched itself. The former export directory keeps its inode but has lost
         // the configured name.
         ASSERT_EQ(::rename(f("docs").c_str(), f("export").c_str()), 0);
       },
       "export/d.txt", false},
      {"and the old one an ordinary directory", [&] { writeFile(f("export.old/e.txt"), ""); },
       "export.old/e.txt", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Asked twice: the first answer must not be one from before the change, and the second, which
    // may be a kept one, has to agree with it.
    EXPECT_EQ(files.isServable(places, f(step.path)), step.servable);
    EXPECT_EQ(files.isServable(places, f(step.path)), step.servable) << "kept";
  }
  // Other places are other answers.
  ServableFiles::Places elsewhere = places;
  // The same path was answered with true under the first places, so an answer kept by path alone
  // would be wrong here. The last question checks the way back.
  elsewhere.accountsFile = f("new.txt");
  EXPECT_FALSE(files.isServable(elsewhere, f("new.txt")));
  EXPECT_TRUE(files.isServable(places, f("new.txt")));
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// The names expected to pass include near misses: "swp" lacks the dot of the suffix, and the "~"
// of "a~b" is not at the end.
TEST(ServableFilesTest, HiddenFilesAndEditorCopiesAreNeverServable) {
  struct Case {
    const char* name;
    bool hidden;
  } cases[] = {
      {".accounts.swp", true}, {"#config#", true},    {"greeting~", true},    {"accounts.bak", true},
      {"config.orig", true},   {".htaccess", true},   {"status.html", false}, {"swp", false},
      {"a~b", false},          {"backup.tar", false}, {"messages_de", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hidden, ServableFiles::isHiddenOrBackupName(c.name));
  }
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

using testing::TempDir;
using testing::writeFile;

// The configuration directory is the page root: of what lies there only the
// page server's own kinds of file are sent, and never the TLS files that an
// administrator may keep beside the pages, wherever they lie and whatever
// links lead to them.
TEST(ServableFilesTest, OnlyPagesAndTheirDirectoriesAreServedAndNeverTheTLSFiles) {
  TempDir dir;
  const std::string root = dir.file("conf");
  // The empty name makes the root itself. Parents stand before their children because mkdir()
  // makes one level at a time.
  for (const char* d : {"", "/tls", "/pages", "/pages/docs", "/Tessaly", "/Tessaly/i18n", "/sub"})
    ASSERT_EQ(::mkdir((root + d).c_str(), 0755), 0);
  ServableFiles::Places places;
  places.root = root;
  places.configFile = root + "/config";
  places.accountsFile = root + "/accounts";
  places.tlsCertificateFile = root + "/tls/certificate.pem";
  places.tlsKeyFile = root + "/pages/server.key";  // misplaced, but configured
  for (const char* name : {"config",
                           "accounts",
                           "greeting",
                           "head",
                           "header",
                           "footer",
                           "messages",
                           "notes.txt",
                           "status.html",
                           "status_de.html",
                           "burn.css",
                           "burn.js",
                           "Tessaly.jnlp",
                           "key.pem",
                           "tls/key.pem",
                           "tls/certificate.pem",
                           "tls/index.html",
                           "pages/server.key",
                           "pages/authority.crl",
                           "pages/docs/guide.pdf",
                           "Tessaly/Tessaly.jar",
                           "applet.jar",
                           "Tessaly/i18n/Messages_de.properties",
                           "sub/index.html",
                           "sub/notes.txt"})
    writeFile(root + "/" + name, name);
  // A relative target starts from the link's own directory, so this leads from Tessaly/ to
  // tls/key.pem below the root. That key is not the configured one: it is refused because its real
  // path is no page path.
  ASSERT_EQ(::symlink("../tls/key.pem", (root + "/Tessaly/key.jar").c_str()), 0);
  ASSERT_EQ(::symlink("tls/key.pem", (root + "/key.html").c_str()), 0);
  ASSERT_EQ(::link((root + "/tls/certificate.pem").c_str(), (root + "/pages/chain.pem").c_str()), 0);
  ASSERT_EQ(::symlink("../../config", (root + "/pages/docs/config.txt").c_str()), 0);

  // Files such as head, greeting and notes.txt are not named in the places above, so their kind
  // alone has to refuse them.
  struct Case {
    const char* path;
    bool servable;
  } cases[] = {
      {"status.html", true},
      {"status_de.html", true},
      {"burn.css", true},
      {"burn.js", true},
      {"Tessaly.jnlp", true},
      {"sub/index.html", true},
      {"applet.jar", true},
      {"Tessaly/Tessaly.jar", true},
      {"Tessaly/i18n/Messages_de.properties", true},
      {"pages/authority.crl", true},
      {"pages/docs/guide.pdf", true},
      {"tls/index.html", true},  // a page, though in an odd place
      {"tls/key.pem", false},
      {"tls/certificate.pem", false},
      {"key.pem", false},
      {"notes.txt", false},
      {"sub/notes.txt", false},
      {"head", false},
      {"header", false},
      {"footer", false},
      {"messages", false},
      {"greeting", false},
      {"config", false},
      {"accounts", false},
      {"pages/server.key", false},  // the configured key by identity
      {"pages/chain.pem", false},   // a hard link to the configured certificate
      {"Tessaly/key.jar", false},   // a link out of the applet to the key
      {"key.html", false},          // a page's name for the key
      {"pages/docs/config.txt", false},
      {"pages", false},
      {"Tessaly", false},
  };
  PathWatch watch;
  ServableFiles files(watch);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(files.isServable(places, root + "/" + c.path), c.servable);
  }
}

// Every file shipped in web/ that a browser fetches is still sent; the
// page parts and message files are read into pages only.
TEST(ServableFilesTest, TheShippedPagesAreServed) {
  const std::string web = testing::webRootDir();
  DIR* d = ::opendir(web.c_str());
  ASSERT_NE(d, nullptr) << web;
  int pages = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    SCOPED_TRACE(name);
    // rfind() with position 0 tests for a prefix, so messages_de counts as a part just like
    // messages.
    const bool part =
        name == "head" || name == "header" || name == "footer" || name.rfind("messages", 0) == 0;
    EXPECT_EQ(ServableFiles::isPagePath(name), !part);
    pages += part ? 0 : 1;
  }
  ::closedir(d);
  // Without a lower bound an empty directory would pass, as the loop would find nothing to fail
  // on.
  EXPECT_GE(pages, 6);
}

}  // namespace
}  // namespace kelvane
