// The start as root acts in directories that belong to the daemon's user
// (logDir, homeDir): whatever that user planted there, a link or a second
// name of root's file, must not make root give a file away, change a mode
// or put a set-user-id copy where the user can reach it. Run as root with
// an unprivileged user made for the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/Daemon.h"
#include "testing/TempDir.h"
#include "testing/TemporaryUser.h"

namespace kelvane::testing {
namespace {

TEST(RootStartTest, LinksTheDaemonsUserPlantedGiveNothingAway) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start as root and change users";
  TemporaryUser user;
  TempDir roots;  // root's own files, the targets of the planted links
  ASSERT_EQ(::chmod(roots.path().c_str(), 0755), 0);
  const std::string shadow = roots.file("shadow"), passwd = roots.file("passwd"), sbin = roots.file("sbin");
  writeFile(shadow, "root's secret\n");
  writeFile(passwd, "root's table\n");
  ASSERT_EQ(::chmod(shadow.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(passwd.c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(sbin.c_str(), 0700), 0);
  // A real tool (not a simulated one), so that a copy is made.
  const std::string tool = roots.file("mkisofs");
  writeFile(tool, "#!/bin/sh\necho mkisofs 2.01\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);

  Daemon::Options options;
  options.config["user"] = user.name();
  options.config["group"] = user.name();
  options.config["mkisofsPath"] = tool;
  options.waitUntilListening = false;
  // What the daemon's user may plant in its own directories between two
  // starts (the unit restarts the daemon when it fails).
  options.prepare = [&](const std::string& dir) {
    const std::string logDir = dir + "/log", homeDir = dir + "/home";
    ASSERT_EQ(::symlink(shadow.c_str(), (logDir + "/log").c_str()), 0);
    ASSERT_EQ(::link(passwd.c_str(), (logDir + "/connects").c_str()), 0);
    ASSERT_EQ(::symlink(sbin.c_str(), (homeDir + "/bin").c_str()), 0);
    for (const std::string& d : {dir, logDir, homeDir})
      ASSERT_EQ(::chown(d.c_str(), user.uid(), user.gid()), 0);
  };
  Daemon daemon(options);
  ASSERT_TRUE(daemon.waitForOutput("*** Kelvane ")) << daemon.output();
  ASSERT_TRUE(daemon.waitForOutput("uid = " + std::to_string(user.uid()))) << daemon.output();

  struct stat st;
  for (const std::string& file : {shadow, passwd}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "given to the daemon's user";
    EXPECT_EQ(st.st_gid, 0u);
  }
  EXPECT_EQ(readFile(shadow), "root's secret\n");
  ASSERT_EQ(::stat(sbin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "root's directory was chmodded";
  EXPECT_NE(::lstat((sbin + "/mkisofs").c_str(), &st), 0) << "a set-user-id copy in the linked directory";
}

// Where nothing was planted the copies are made as before: in a directory of
// root's, and the log files of a start as root go to the daemon's user.
TEST(RootStartTest, CopiesAndLogFilesAreStillPrepared) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start as root and change users";
  TemporaryUser user;
  TempDir roots;
  ASSERT_EQ(::chmod(roots.path().c_str(), 0755), 0);
  const std::string tool = roots.file("mkisofs");
  writeFile(tool, "#!/bin/sh\necho mkisofs 2.01\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  Daemon::Options options;
  options.config["user"] = user.name();
  options.config["group"] = user.name();
  options.config["mkisofsPath"] = tool;
  options.waitUntilListening = false;
  options.files["log/log"] = "an earlier start's log\n";
  options.prepare = [&](const std::string& dir) {
    for (const std::string& d : {dir, dir + "/log", dir + "/home"})
      ASSERT_EQ(::chown(d.c_str(), user.uid(), user.gid()), 0);
  };
  Daemon daemon(options);
  ASSERT_TRUE(daemon.waitForOutput("uid = " + std::to_string(user.uid()))) << daemon.output();
  struct stat st;
  ASSERT_EQ(::stat((daemon.logDir() + "/log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid());
  ASSERT_EQ(::lstat((daemon.homeDir() + "/bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((daemon.homeDir() + "/bin/mkisofs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, user.gid());
  EXPECT_EQ(st.st_mode & 07777, 04710u);
  EXPECT_EQ(readFile(daemon.homeDir() + "/bin/mkisofs"), "#!/bin/sh\necho mkisofs 2.01\n");
  // The simulated tools are not copied.
  EXPECT_NE(::lstat((daemon.homeDir() + "/bin/cdrecord-dummy").c_str(), &st), 0);
}

}  // namespace
}  // namespace kelvane::testing
