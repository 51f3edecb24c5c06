// KLVverify runs from a set-user-id root copy for the daemon's group: a
// member must not read through it what only root may read. Run as root with
// an unprivileged user made for the test: the real helper refuses every
// device that is not a drive, and what it does with root's rights (played
// in a child that starts as a set-user-id program would) reaches no file
// of root's through the source.
#include "KLVverify/RootAccess.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "KLVverify/Verifier.h"
#include "base/Exception.h"
#include "testing/Daemon.h"
#include "testing/TempDir.h"
#include "testing/TemporaryUser.h"

namespace kelvane::klvverify {
namespace {

using kelvane::testing::TempDir;
using kelvane::testing::TemporaryUser;
using kelvane::testing::writeFile;

constexpr const char* kSecret = "root-only-secret-abcdefghi";  // 26 bytes

// A root-only file, and what a member of the daemon's group can make
// beside it: a source tree with a link to it, a link as the whole source,
// and a crafted "disc" image.
struct Planted {
  explicit Planted(const TemporaryUser& user) {
    EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    writeFile(secret, kSecret);
    EXPECT_EQ(::chmod(secret.c_str(), 0600), 0);
    EXPECT_EQ(::mkdir(tree.c_str(), 0755), 0);
    EXPECT_EQ(::symlink(secret.c_str(), (tree + "/secret").c_str()), 0);
    EXPECT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
    // A disc whose file "secret" has the secret's size: comparing it with
    // root's file would tell its bytes ("differs at byte K") run by run.
    EXPECT_EQ(::mkdir(dir.file("disc").c_str(), 0755), 0);
    writeFile(dir.file("disc/secret"), std::string(26, 'r'));
    std::string out;
    EXPECT_EQ(0, kelvane::testing::runCommand(
                     {"/usr/bin/genisoimage", "-quiet", "-o", image, dir.file("disc")}, &out))
        << out;
    for (const std::string& p : {tree, tree + "/secret", link, image})
      EXPECT_EQ(::lchown(p.c_str(), user.uid(), user.gid()), 0);
  }
  TempDir dir;
  const std::string secret = dir.file("secret"), tree = dir.file("tree"), link = dir.file("link"),
                    image = dir.file("image.iso");
};

TEST(RootAccessTest, SetUserIDHelperRefusesEveryDeviceThatIsNoDrive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-id copy and a user";
  TemporaryUser user;
  Planted p(user);
  const std::string copy = p.dir.file("KLVverify");
  std::string out;
  ASSERT_EQ(0, kelvane::testing::runCommand({"/bin/cp", std::string(KELVANE_BINARY_DIR) + "/KLVverify", copy},
                                            &out))
      << out;
  ASSERT_EQ(::chown(copy.c_str(), 0, user.gid()), 0);
  ASSERT_EQ(::chmod(copy.c_str(), 04710), 0);

  struct Case {
    std::string source, device;
  } cases[] = {
      {p.tree, p.image},    // a crafted image as the disc: byte by byte a root file
      {p.link, p.image},    // the same with the link as the source
      {p.image, p.secret},  // root's file as the disc
      {p.tree, "/dev/null"}, {p.tree, "/dev/zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + c.device);
    EXPECT_EQ(2, user.run({copy, c.source, c.device}, &out)) << out;
    EXPECT_NE(out.find("refusing " + c.device + ": not a CD, DVD or BD drive"), std::string::npos) << out;
    EXPECT_EQ(out.find("26"), std::string::npos) << "the secret's size leaked: " << out;
    EXPECT_EQ(out.find("differs"), std::string::npos) << out;
  }
  // Without the set-user-id bit the caller's own comparison goes on as
  // ever, with its own rights.
  EXPECT_EQ(0, user.run({std::string(KELVANE_BINARY_DIR) + "/KLVverify", p.image, p.image}, &out)) << out;
  // And a set-user-id copy still reads a drive; none is here, so that is
  // left to the installed server's check.
}

// What open does with root's rights, in a child that starts as a set-user-id
// root program run by the user: real ids the user's, effective root. Even
// with every device accepted, the source is read with the user's rights
// only, and root is gone for good afterwards.
std::string asSetUserID(const TemporaryUser& user, const std::string& source, const std::string& device) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    const gid_t gid = user.gid();
    std::string report;
    if (setgroups(1, &gid) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(user.uid(), 0, 0) != 0) {
      report = "cannot play a set-user-id start";
    } else {
      try {
        RootAccess::Opened opened = RootAccess::open(source, device, [](int, std::string*) { return true; });
        report += "euid " + std::to_string(geteuid()) + (setuid(0) == 0 ? " regained root" : "") + "\n";
        Verifier verifier([&](const std::string& line) { report += line + "\n"; });
        report +=
            "status " +
            std::to_string(verifier.runOn(source, std::move(opened.disc), std::move(opened.source), {})) +
            "\n";
      } catch (const Exception& e) {
        report += "refused: " + e.message() + "\n";
      }
    }
    (void)!write(fds[1], report.data(), report.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return report;
}

TEST(RootAccessTest, SourceIsReadWithTheCallersRightsOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play a set-user-id start";
  TemporaryUser user;
  Planted p(user);
  const std::string euid = "euid " + std::to_string(user.uid()) + "\n";

  // A link in the source tree to root's file.
  std::string report = asSetUserID(user, p.tree, p.image);
  EXPECT_EQ(report.rfind(euid, 0), 0u) << report;
  EXPECT_NE(report.find("secret: cannot read the source: Permission denied"), std::string::npos) << report;
  EXPECT_EQ(report.find("26"), std::string::npos) << report;
  EXPECT_EQ(report.find("differs"), std::string::npos) << report;

  // The link as the whole source.
  report = asSetUserID(user, p.link, p.image);
  EXPECT_EQ(report.rfind(euid, 0), 0u) << report;
  EXPECT_NE(report.find("cannot open " + p.link + ": Permission denied"), std::string::npos) << report;
  EXPECT_EQ(report.find("differs"), std::string::npos) << report;

  // The disc's device is opened with root's rights (and only it).
  report = asSetUserID(user, p.image, p.secret);
  EXPECT_EQ(report.rfind(euid, 0), 0u) << report;
  EXPECT_NE(report.find("status 1"), std::string::npos) << report;
}

}  // namespace
}  // namespace kelvane::klvverify
