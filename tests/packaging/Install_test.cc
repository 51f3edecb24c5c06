// An installation into a staging root puts every file where an administrator
// of a Debian machine expects it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "testing/Daemon.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

bool isExecutable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

TEST(InstallTest, StagedTreeHoldsDaemonToolsWebRootAndServiceFiles) {
  TempDir stage;
  setenv("DESTDIR", stage.path().c_str(), 1);
  std::string out;
  int rc = runCommand({"cmake", "--install", KELVANE_BINARY_DIR, "--prefix", "/usr"}, &out,
                      std::chrono::seconds(120));
  unsetenv("DESTDIR");
  ASSERT_EQ(rc, 0) << out;

  const std::string root = stage.path();
  EXPECT_TRUE(isExecutable(root + "/usr/sbin/kelvane"));
  // The default configuration names these programs by these paths.
  EXPECT_TRUE(isExecutable(root + "/usr/bin/setScheduler"));
  EXPECT_TRUE(isExecutable(root + "/usr/libexec/kelvane/KLVpam"));
  for (const char* page : {"status.html", "about.html", "config.html", "head", "header", "footer", "messages",
                           "messages_de", "messages_fr"})
    EXPECT_TRUE(std::filesystem::is_regular_file(root + "/etc/Kelvane/" + page)) << page;
  for (const char* dir : {"/var/spool/Kelvane", "/var/log/Kelvane", "/home/Kelvane"})
    EXPECT_TRUE(std::filesystem::is_directory(root + dir)) << dir;
  const std::string unit = root + "/usr/lib/systemd/system/kelvane.service";
  ASSERT_TRUE(std::filesystem::is_regular_file(unit));
  EXPECT_NE(readFile(unit).find("ExecStart=/usr/sbin/kelvane --fg"), std::string::npos);
  // Room for maxOpenConnections, the pool and the connections not yet logged in.
  EXPECT_NE(readFile(unit).find("\nLimitNOFILE=65536\n"), std::string::npos);
  EXPECT_NE(readFile(root + "/usr/lib/sysusers.d/kelvane.conf").find("u cdwriter"), std::string::npos);
  EXPECT_NE(readFile(root + "/etc/logrotate.d/kelvane").find("kill -HUP"), std::string::npos);
  for (const char* page : {"man8/kelvane.8", "man8/setScheduler.8", "man5/kelvane.conf.5",
                           "man1/kelvane-burn.1", "man1/kelvane-vdrive.1", "man1/KLVverify.1"})
    EXPECT_TRUE(std::filesystem::is_regular_file(root + "/usr/share/man/" + page)) << page;
  EXPECT_NE(readFile(root + "/usr/share/bash-completion/completions/kelvane-burn").find("complete "),
            std::string::npos);

  // Where systemd is installed, the unit must pass its own check; the copy
  // checked names the staged daemon and pages, as the real ones are not
  // installed here.
  std::string analyze;
  if (runCommand({"sh", "-c", "command -v systemd-analyze"}, &analyze) == 0) {
    std::string text = readFile(unit);
    std::string staged = root + "/usr/sbin/kelvane";
    text.replace(text.find("/usr/sbin/kelvane"), std::string("/usr/sbin/kelvane").size(), staged);
    writeFile(stage.file("kelvane.service"), text);
    std::string verify;
    // Its check looks the Documentation= pages up with man: the staged ones.
    setenv("MANPATH", (root + "/usr/share/man").c_str(), 1);
    int vrc = runCommand({"systemd-analyze", "verify", stage.file("kelvane.service")}, &verify);
    unsetenv("MANPATH");
    EXPECT_EQ(vrc, 0) << verify;
  }
}

}  // namespace
}  // namespace kelvane::testing
