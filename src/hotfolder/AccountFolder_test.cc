/*
 * Checks, on real files and links in a temporary tree, that an account's folder gives out its own
 * entries and refuses paths that lead out of it. The fixture builds the tree anew for each test
 * and keeps the parent directory open, since AccountFolder is constructed from that descriptor and
 * a name. Contents and refusals both pass through one helper that turns them into a string, so a
 * single comparison can expect either. Some tests then plant links or loosen a mode before the
 * call under test.
 */
#include "hotfolder/AccountFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

using testing::TempDir;
using testing::writeFile;

// A hot folder with the subdirectory "ann": a file, a directory with a file
// and links that stay inside, and links that lead out to "bob" and beyond.
class AccountFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents come before children because mkdir makes one level at a time. Mode 0755 leaves out
    // write permission for others, which the AccountFolder constructor would refuse.
    for (const char* d : {"hot", "hot/ann", "hot/ann/dir", "hot/ann/dir/sub", "hot/bob"})
      ::mkdir(dir_.file(d).c_str(), 0755);
    // Each file holds a different text, so what is read back tells which file a path really
    // reached.
    writeFile(dir_.file("hot/ann/a.txt"), "a");
    writeFile(dir_.file("hot/ann/dir/b.txt"), "b");
    writeFile(dir_.file("hot/ann/dir/sub/c.txt"), "c");
    writeFile(dir_.file("hot/bob/secret.txt"), "bob's");
    ::symlink("b.txt", dir_.file("hot/ann/dir/same.txt").c_str());
    ::symlink("../a.txt", dir_.file("hot/ann/dir/up.txt").c_str());
    ::symlink("../bob/secret.txt", dir_.file("hot/ann/out.txt").c_str());
    ::symlink(dir_.file("hot/bob/secret.txt").c_str(), dir_.file("hot/ann/absolute.txt").c_str());
    ::symlink("../bob", dir_.file("hot/ann/bobdir").c_str());
    root_ = UniqueFd(::open(dir_.file("hot").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A fatal failure in SetUp keeps the test body from running, so no test works on an invalid
    // descriptor.
    ASSERT_TRUE(root_.valid());
  }

  // What the file opened holds, or the refusal's text.
  static std::string opened(const std::function<UniqueFd()>& open) {
    try {
      UniqueFd fd = open();
      // 64 bytes are ample: the longest text the fixture writes is the five bytes of "bob's".
      char buf[64];
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      return n < 0 ? "read failed" : std::string(buf, static_cast<size_t>(n));
    } catch (const Exception& e) {
      return e.message();
    }
  }

  TempDir dir_;
  // Declared after dir_, so it is destroyed first and the descriptor is closed before the tree's
  // owner goes.
  UniqueFd root_;
};

TEST_F(AccountFolderTest, PathsResolveOnlyBeneathTheFolder) {
  AccountFolder ann(root_.get(), "ann");
  struct Case {
    const char* path;
    const char* beneath;       // openBeneath: links that stay inside are followed
    const char* withoutLinks;  // the fallback follows none
  };
  // Empty and "." parts are skipped, so "./dir//b.txt" reads "b". In "dir/../../bob/secret.txt"
  // the first ".." returns to ann and the second would reach hot, so it is refused with the link
  // wording although no link is involved. "a.txt/x" counts as missing because a.txt is no
  // directory.
  const Case cases[] = {
      {"a.txt", "a", "a"},
      {"./dir//b.txt", "b", "b"},
      {"dir/sub/c.txt", "c", "c"},
      {"dir/same.txt", "b", "source \"dir/same.txt\" leaves the folder (through a link)"},
      {"dir/up.txt", "a", "source \"dir/up.txt\" leaves the folder (through a link)"},
      {"out.txt", "source \"out.txt\" leaves the folder (through a link)",
       "source \"out.txt\" leaves the folder (through a link)"},
      {"absolute.txt", "source \"absolute.txt\" leaves the folder (through a link)",
       "source \"absolute.txt\" leaves the folder (through a link)"},
      {"bobdir/secret.txt", "source \"bobdir/secret.txt\" leaves the folder (through a link)",
       "source \"bobdir/secret.txt\" leaves the folder (through a link)"},
      {"dir/../../bob/secret.txt", "source \"dir/../../bob/secret.txt\" leaves the folder (through a link)",
       "source \"dir/../../bob/secret.txt\" leaves the folder (through a link)"},
      {"gone.txt", "source \"gone.txt\" is missing", "source \"gone.txt\" is missing"},
      {"a.txt/x", "source \"a.txt/x\" is missing", "source \"a.txt/x\" is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.beneath, opened([&] { return ann.openBeneath(c.path, O_RDONLY); }));
    // Called directly on the same descriptor, so the fallback is tested even where the kernel can
    // resolve beneath a directory itself.
    EXPECT_EQ(c.withoutLinks,
              opened([&] { return AccountFolder::openWithoutLinks(ann.fd(), c.path, O_RDONLY); }));
  }
}

TEST_F(AccountFolderTest, DataSourcesListDirectoriesFirstUnderTheirLastName) {
  ::unlink(dir_.file("hot/ann/dir/up.txt").c_str());
  AccountFolder ann(root_.get(), "ann");
  Ticket ticket;
  ticket.sources = {"dir/", "a.txt"};
  std::vector<std::string> listed;
  for (const AccountFolder::Entry& e : ann.entries(ticket))
    listed.push_back(e.path + " -> " + e.discName + (e.directory ? "/" : ""));
  // Sources keep the ticket's order, so a.txt comes last. The slash of "dir/" stays in the path
  // but is dropped from discName; the one shown there is added by the loop above.
  EXPECT_EQ(
      (std::vector<std::string>{"dir/ -> dir/", "dir/b.txt -> dir/b.txt", "dir/same.txt -> dir/same.txt",
                                "dir/sub -> dir/sub/", "dir/sub/c.txt -> dir/sub/c.txt", "a.txt -> a.txt"}),
      listed);
  // A link back up makes the walk endless: refused.
  ::symlink("..", dir_.file("hot/ann/dir/sub/loop").c_str());
  ticket.sources = {"dir"};
  // The link in dir/sub points to dir, which the walk is already inside when it gets there.
  EXPECT_EQ("source \"dir/sub/loop\" leads back into itself (through a link)", opened([&]() -> UniqueFd {
              ann.entries(ticket);
              return UniqueFd();
            }));
}

TEST_F(AccountFolderTest, FolderWritableByAnybodyIsRefused) {
  ::chmod(dir_.file("hot/bob").c_str(), 0777);
  EXPECT_EQ("the folder \"bob\" may be written by anybody: its jobs are not taken", opened([&] {
              AccountFolder bob(root_.get(), "bob");
              return UniqueFd();
            }));
  EXPECT_THROW(AccountFolder(root_.get(), "gone"), Exception);
}

TEST_F(AccountFolderTest, CreateReplacesALinkInsteadOfWritingThroughIt) {
  AccountFolder ann(root_.get(), "ann");
  ::symlink(dir_.file("hot/bob/secret.txt").c_str(), dir_.file("hot/ann/job.log").c_str());
  UniqueFd log = ann.create("job.log");
  ASSERT_EQ(4, ::write(log.get(), "ERR\n", 4));
  // Writing through the link would have changed at least the first four bytes of this text.
  EXPECT_EQ("bob's", testing::readFile(dir_.file("hot/bob/secret.txt")));
  EXPECT_EQ("ERR\n", testing::readFile(dir_.file("hot/ann/job.log")));
  struct stat st;
  ASSERT_EQ(0, ::stat(dir_.file("hot/ann/job.log").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  // A ticket is read only as a plain file of its own.
  EXPECT_FALSE(ann.read("out.txt", 100));
  EXPECT_EQ("a", ann.read("a.txt", 100).value_or(""));
  // Removing takes away a link itself, never what it leads to.
  ::symlink(dir_.file("hot/bob/secret.txt").c_str(), dir_.file("hot/ann/old.receipt.json").c_str());
  EXPECT_TRUE(ann.remove("old.receipt.json"));
  EXPECT_TRUE(ann.remove("old.receipt.json"));  // gone already
  struct stat gone;
  // lstat looks at the name itself; stat would also fail on a leftover link whose target had been
  // deleted, and so hide the mistake.
  EXPECT_NE(0, ::lstat(dir_.file("hot/ann/old.receipt.json").c_str(), &gone));
  EXPECT_EQ("bob's", testing::readFile(dir_.file("hot/bob/secret.txt")));
}

}  // namespace
}  // namespace kelvane
