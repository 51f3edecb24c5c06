#include "base/PathWatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "base/UniqueFd.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

/// The machine's mount table as text, to tell a step disturbed by a mount.
std::string mountTable() {
  std::string text;
  if (FILE* f = std::fopen("/proc/self/mounts", "re")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

using testing::TempDir;
using testing::writeFile;

// Whether this machine lets the test watch at all (a limit on watch
// instances can be reached on a busy machine); the watch then keeps nothing,
// which the page server's own tests cover.
bool canWatch() {
  UniqueFd probe(::inotify_init1(IN_CLOEXEC));
  return probe.valid() && ::access("/proc/self/mountinfo", R_OK) == 0;
}

// Whether the temporary directories of the test lie on a file system the
// watch takes (not on a network or FUSE one).
bool watchable(PathWatch& watch, const std::string& dir) {
  bool watched = true;
  watch.resolve(dir + "/x", &watched);
  return watched;
}

std::string realPathOf(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

TEST(PathWatchTest, ResolvesAsRealpathDoes) {
  TempDir dir;
  const std::string d = dir.path();
  ASSERT_EQ(::mkdir((d + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/a/b").c_str(), 0755), 0);
  writeFile(d + "/a/f", "x");
  ASSERT_EQ(::symlink("a/b", (d + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/a").c_str(), (d + "/abs").c_str()), 0);
  ASSERT_EQ(::symlink("../f", (d + "/a/b/up").c_str()), 0);
  ASSERT_EQ(::symlink("rel/up", (d + "/chain").c_str()), 0);
  ASSERT_EQ(::symlink("loop2", (d + "/loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (d + "/loop2").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (d + "/dangling").c_str()), 0);

  PathWatch watch;
  for (const std::string& path : {d,
                                  d + "/",
                                  d + "/a",
                                  d + "/a/",
                                  d + "/a/./b/..",
                                  d + "/a/f",
                                  d + "/a/f/",
                                  d + "/a/f/.",
                                  d + "/a/f/..",
                                  d + "/rel",
                                  d + "/rel/..",
                                  d + "/abs/b",
                                  d + "/a/b/up",
                                  d + "/chain",
                                  d + "/chain/",
                                  d + "/loop1",
                                  d + "/dangling",
                                  d + "/missing",
                                  d + "/missing/x",
                                  d + "//a//b",
                                  std::string("/"),
                                  std::string("/.."),
                                  std::string("."),
                                  std::string(".."),
                                  std::string("no-such-name"),
                                  std::string("")}) {
    SCOPED_TRACE(path);
    bool watched = true;
    EXPECT_EQ(watch.resolve(path, &watched), realPathOf(path));
  }
}

// Each change must be reported once the next generation is asked for, and
// quiet moments and places never looked into must not count: otherwise
// nothing could be kept.
TEST(PathWatchTest, ReportsChangesOfWhatWasLookedInto) {
  TempDir dir, elsewhere;
  const std::string d = dir.path();
  ASSERT_EQ(::mkdir((d + "/conf").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/conf/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/other").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/target").c_str(), 0755), 0);
  writeFile(d + "/conf/page", "one");
  writeFile(d + "/target/t", "t");
  ASSERT_EQ(::symlink("../target", (d + "/conf/link").c_str()), 0);
  ASSERT_EQ(::link((d + "/conf/page").c_str(), elsewhere.file("page").c_str()), 0);

  if (!canWatch()) GTEST_SKIP() << "no inotify or /proc here";
  PathWatch watch;
  ASSERT_NE(watch.generation(), 0u);
  if (!watchable(watch, d) || !watchable(watch, elsewhere.path()))
    GTEST_SKIP() << "no local file system here";
  auto lookAtEverything = [&] {
    bool watched = true;
    const std::string page = watch.resolve(d + "/conf/page", &watched);
    EXPECT_TRUE(watch.watchFile(page));
    watch.resolve(d + "/conf/missing", &watched);
    watch.resolve(d + "/conf/link/t", &watched);
    watch.resolve(d + "/conf/sub/x", &watched);
    EXPECT_TRUE(watched);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool reported;
  } steps[] = {
      {"nothing", [] {}, false},
      {"a file appears in a directory looked into", [&] { writeFile(d + "/conf/missing", ""); }, true},
      {"a directory never looked into", [&] { writeFile(d + "/other/new", ""); }, false},
      {"a name never looked up, in a directory looked into", [&] { writeFile(d + "/conf/unrelated", ""); },
       false},
      {"and removed again",
       [&] {
         if (::access((d + "/conf/unrelated").c_str(), F_OK) != 0) writeFile(d + "/conf/unrelated", "");
         ASSERT_EQ(::unlink((d + "/conf/unrelated").c_str()), 0);
       },
       false},
      {"the watched file is written through another name", [&] { writeFile(elsewhere.file("page"), "two"); },
       true},
      {"a name looked up where a link leads is replaced",
       [&] {
         ASSERT_EQ(::rename((d + "/target/t").c_str(), (d + "/target/t.old").c_str()), 0);
         writeFile(d + "/target/t", "new");
       },
       true},
      {"a link on the way is replaced",
       [&] {
         ASSERT_EQ(::unlink((d + "/conf/link").c_str()), 0);
         ASSERT_EQ(::symlink("../other", (d + "/conf/link").c_str()), 0);
       },
       true},
      {"a directory on the way is renamed",
       [&] { ASSERT_EQ(::rename((d + "/conf/sub").c_str(), (d + "/conf/sub2").c_str()), 0); }, true},
      {"a directory on the way changes its permissions",
       [&] { ASSERT_EQ(::chmod((d + "/conf").c_str(), 0700), 0); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Any mount on the machine counts as a change, and other tests (the full
    // spool's tmpfs) mount while this one runs: such a step is tried again.
    // A mount and its unmount between two looks leave the table as it was,
    // so a change where none is due is tried again too (the changes of
    // those steps can be made again): what reports changes of places
    // never looked into does so every time.
    bool judged = false;
    bool changeMade = false;
    int spurious = 0;
    for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
      lookAtEverything();
      const std::string mountsBefore = mountTable();
      const uint64_t before = watch.generation();
      const bool changing = !changeMade || !step.reported;
      if (changing) {
        step.change();
        changeMade = true;
      }
      const uint64_t after = watch.generation();
      const uint64_t again = watch.generation();
      if (mountTable() != mountsBefore) continue;
      if (!step.reported && after != before && ++spurious < 3) continue;
      judged = true;
      if (changing) {
        EXPECT_EQ(after != before, step.reported);
      }
      EXPECT_EQ(again, after) << "a change counts once";
    }
    EXPECT_TRUE(judged) << "the mount table kept changing";
  }
}

TEST(PathWatchTest, AMomentKeepsItsGenerationOnItsThread) {
  if (!canWatch()) GTEST_SKIP() << "no inotify or /proc here";
  TempDir dir;
  PathWatch watch;
  if (!watchable(watch, dir.path())) GTEST_SKIP() << "no local file system here";
  uint64_t during;
  {
    PathWatch::Moment moment(watch);
    during = watch.generation();
    writeFile(dir.file("x"), "");
    EXPECT_EQ(watch.generation(), during);
  }
  EXPECT_NE(watch.generation(), during);
}

// What lies on a file system that other machines may change, or on one that
// is not a real one, is never counted as watched.
TEST(PathWatchTest, OnlyLocalFileSystemsAreWatched) {
  PathWatch watch;
  bool watched = true;
  EXPECT_NE(watch.resolve("/proc/self/status", &watched), "");
  EXPECT_FALSE(watched);
}

TEST(PathWatchTest, AMountCountsAsAChange) {
  TempDir dir;
  const std::string point = dir.file("point");
  ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
  PathWatch watch;
  bool watched = true;
  watch.resolve(point + "/x", &watched);
  const uint64_t before = watch.generation();
  if (before == 0) GTEST_SKIP() << "no inotify or /proc here";
  if (::mount("none", point.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount here (not root, or no right to)";
  const uint64_t mounted = watch.generation();
  ASSERT_EQ(::umount(point.c_str()), 0);
  EXPECT_NE(mounted, before);
  EXPECT_NE(watch.generation(), mounted);
}

}  // namespace
}  // namespace kelvane
