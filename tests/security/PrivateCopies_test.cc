// Copies that editors and tools leave beside the private files of the
// configuration directory hold the same secrets: the running daemon's page
// server must not send them, nor hidden files, while the pages still work.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/Daemon.h"
#include "testing/TempDir.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

TEST(PrivateCopiesTest, EditorCopiesAndHiddenFilesAreNotServed) {
  Daemon daemon;
  const std::string secret = "anna:$6$salt$hash:anna@example.org\n";
  const std::string dir = daemon.configDir();
  std::filesystem::create_directories(dir + "/.git");
  std::filesystem::create_directories(dir + "/pages");
  for (const char* name : {".accounts.swp", "#config#", "greeting~", "accounts.bak", "config.orig",
                           "status.html.swp", ".hidden.html", ".git/config", "pages/accounts~", "x.bak"}) {
    SCOPED_TRACE(name);
    writeFile(dir + "/" + name, secret);
    WebAnswer answer = webGet(daemon.port(), std::string("/") + name);
    EXPECT_EQ(404, answer.status);
    EXPECT_EQ(std::string::npos, answer.body.find("$6$salt$hash"));
  }
  // A link of an ordinary name to such a copy does not open it either.
  std::filesystem::create_symlink(dir + "/.accounts.swp", dir + "/harmless.txt");
  EXPECT_EQ(404, webGet(daemon.port(), "/harmless.txt").status);
  // The administrator's files and the pages are served as before.
  writeFile(dir + "/pages/notes.txt", "public\n");
  EXPECT_EQ(200, webGet(daemon.port(), "/pages/notes.txt").status);
  EXPECT_EQ(200, webGet(daemon.port(), "/status.html").status);
}

}  // namespace
}  // namespace kelvane::testing
