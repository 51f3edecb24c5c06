/*
 * Drives Accounts on real files in a temporary directory: a test prepares the raw text, calls the
 * operations, then checks what they return or throw and often the exact bytes left behind. Hash
 * tests need no file, as those functions are static. The remaining cases cover what plain lookups
 * don't show: a linked file, a rewrite that cannot start, competing threads and a line longer than
 * the read buffer.
 */
#include "client/Accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "testing/TempDir.h"
#include "testing/Throws.h"

namespace kelvane {
namespace {

using testing::readFile;
using testing::writeFile;

// googletest builds a fresh fixture for each test, so no accounts file carries over. dir_ must
// stay declared before path_, whose initialiser uses it. path_ is just a name until a test writes
// the file.
class AccountsTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string path_ = dir_.file("accounts");
};

TEST_F(AccountsTest, NewHashesAreSaltedAndVerify) {
  std::string a = Accounts::hashPassword("longer than eight characters");
  std::string b = Accounts::hashPassword("longer than eight characters");
  EXPECT_NE(a, b);  // random salt
  // The leading "$" is what makes passwordMatches verify with the stored setting instead of the
  // legacy form.
  EXPECT_EQ('$', a[0]);
  // A ":" inside the hash would end that field early when the line is split.
  EXPECT_EQ(std::string::npos, a.find(':'));
  EXPECT_TRUE(Accounts::passwordMatches("longer than eight characters", a));
  // The old method looked at 8 characters only; the new one at all of them.
  EXPECT_FALSE(Accounts::passwordMatches("longer than eight charactersX", a));
  EXPECT_FALSE(Accounts::passwordMatches("", a));
}

TEST_F(AccountsTest, LegacyDesFormStillVerifies) {
  std::string legacy = Accounts::legacyHash("secret");
  EXPECT_EQ("1pnALi4gL5o", legacy);  // crypt("secret", "Qv") without "Qv"
  EXPECT_TRUE(Accounts::passwordMatches("secret", legacy));
  EXPECT_FALSE(Accounts::passwordMatches("Secret", legacy));
  // An empty stored hash is turned down before anything is computed, so it matches no password.
  EXPECT_FALSE(Accounts::passwordMatches("secret", ""));
}

TEST_F(AccountsTest, CheckLooksUpNamesAndPasswords) {
  writeFile(path_,
            "# comment:line:here\n"
            "old:" +
                Accounts::legacyHash("pw1") +
                ":old@example.org\n"
                "broken line\n"
                "new:" +
                Accounts::hashPassword("pa:ss") + ":new@example.org\n");
  Accounts accounts(path_);
  // Passwords are hashed as given, without the ":" to "_" mapping that names get, so "pa_ss" must
  // not open the account of "pa:ss". "broken line" has no ":" and therefore never becomes a
  // record, whatever name is asked for.
  struct Case {
    const char* name;
    const char* password;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"old", "pw1", nullptr},          {"old", "pw2", "Invalid password."},
      {"new", "pa:ss", nullptr},        {"new", "pa_ss", "Invalid password."},
      {"nobody", "x", "Unknown user."}, {"broken line\n", "x", "Unknown user."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      EXPECT_EQ(c.error, testing::thrownText([&] { accounts.check(c.name, c.password); }));
    } else {
      // check returns the stored hash itself, not a newly made one.
      EXPECT_EQ(accounts.getByID(c.name).hash, accounts.check(c.name, c.password));
    }
  }
  EXPECT_EQ("old@example.org", accounts.getByID("old").eMail);
  EXPECT_EQ("", accounts.getByID("nobody").hash);
}

TEST_F(AccountsTest, MissingFileFailsEveryLookup) {
  Accounts accounts(path_);
  std::string expected = "Cannot open " + path_ + ".";
  EXPECT_EQ(expected, testing::thrownText([&] { accounts.getByID("x"); }));
  // add looks the name up before it opens the file for appending, so a missing file stops it and
  // is not created.
  EXPECT_EQ(expected, testing::thrownText([&] { accounts.add("x", "h", "m"); }));
  EXPECT_EQ(expected, testing::thrownText([&] { accounts.check("x", "p"); }));
  EXPECT_EQ(expected, testing::thrownText([&] { accounts.changePassword("x", "h"); }));
}

TEST_F(AccountsTest, AddAppendsOnceAndMapsSeparators) {
  // The file has to exist, even empty, for the lookup inside add to succeed.
  writeFile(path_, "");
  Accounts accounts(path_);
  accounts.add("anna", "HASH", "anna@example.org");
  // The refusal comes before the append, so "H2" must not appear in the text compared below.
  EXPECT_EQ("ID already in use.", testing::thrownText([&] { accounts.add("anna", "H2", "x@y"); }));
  accounts.add("we:ird\nname", "H3", "m:a\ril");
  EXPECT_EQ("anna:HASH:anna@example.org\nwe_ird_name:H3:m_a_il\n", readFile(path_));
  // The lookup maps the name just as the write did, so the original spelling finds the line stored
  // as "we_ird_name".
  EXPECT_EQ("H3", accounts.getByID("we:ird\nname").hash);
}

TEST_F(AccountsTest, RewritesKeepCommentsAndEMail) {
  const std::string start =
      "#anna:commented:out\n"
      "anna:" +
      Accounts::legacyHash("old") +
      ":anna@example.org\n"
      "bert:HASHB:bert@example.org\n";
  writeFile(path_, start);
  Accounts accounts(path_);
  std::string hash = Accounts::hashPassword("new password");
  accounts.changePassword("anna", hash);
  // The line is rebuilt in its old place from the new hash and the e-mail read beforehand; the
  // others are copied unchanged. "#anna" is a different first field from "anna", so the commented
  // line survives both the change and the removal.
  EXPECT_EQ(
      "#anna:commented:out\n"
      "anna:" +
          hash +
          ":anna@example.org\n"
          "bert:HASHB:bert@example.org\n",
      readFile(path_));
  EXPECT_EQ("Invalid password.", testing::thrownText([&] { accounts.check("anna", "old"); }));
  EXPECT_NO_THROW(accounts.check("anna", "new password"));

  accounts.changePassword("nobody", "X");  // no line: nothing changes
  accounts.remove("anna");
  EXPECT_EQ("#anna:commented:out\nbert:HASHB:bert@example.org\n", readFile(path_));
  // The rename turns the ".new" copy into the accounts file, so none may remain.
  EXPECT_NE(0, access((path_ + ".new").c_str(), F_OK));
}

// A packaged installation keeps the accounts in a directory of the daemon's
// own, linked from the configuration directory (which stays root's): a
// rewrite changes the file there and leaves the link a link.
TEST_F(AccountsTest, RewriteOfALinkedFileChangesItsTarget) {
  ASSERT_EQ(0, mkdir(dir_.file("state").c_str(), 0700));
  const std::string target = dir_.file("state/accounts");
  writeFile(target, "anna:H:a@b\nbert:HB:b@c\n");
  ASSERT_EQ(0, symlink(target.c_str(), path_.c_str()));
  Accounts accounts(path_);
  // Appending opens the path and follows the link by itself. The two calls after it replace a file
  // by rename, which would overwrite the link if the target were not resolved first.
  accounts.add("carl", "HC", "c@d");
  accounts.remove("anna");
  accounts.changePassword("bert", "HB2");
  struct stat st;
  // lstat describes the link itself; stat would follow it and report a regular file.
  ASSERT_EQ(0, lstat(path_.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_EQ("bert:HB2:b@c\ncarl:HC:c@d\n", readFile(target));
  EXPECT_NE(0, access((path_ + ".new").c_str(), F_OK));
  // The copy is made beside the target, so that is where a leftover would lie; the check above
  // covers the link's own directory.
  EXPECT_NE(0, access((target + ".new").c_str(), F_OK));
}

TEST_F(AccountsTest, FailedRewriteLeavesFileUnchanged) {
  writeFile(path_, "anna:H:a@b\n");
  // A directory in the way of the ".new" file makes its creation fail.
  ASSERT_EQ(0, mkdir((path_ + ".new").c_str(), 0700));
  Accounts accounts(path_);
  // The rewrite throws before it copies a line, and the accounts file is replaced only by the
  // final rename, so the old text must still be there.
  EXPECT_EQ("Cannot create " + path_ + ".new.", testing::thrownText([&] { accounts.remove("anna"); }));
  EXPECT_EQ("anna:H:a@b\n", readFile(path_));
}

// add holds the mutex across both lookup and append. With a gap between them, two threads could
// each find no line and both write one.
TEST_F(AccountsTest, ParallelRegistrationsOfOneNameAddOneLine) {
  writeFile(path_, "");
  Accounts accounts(path_);
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  // i is captured by value because the loop goes on changing it while the threads run.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      try {
        accounts.add("same", "H" + std::to_string(i), "m@x");
        ++added;
      } catch (const Exception&) {
      }
      // Whether this thread's add won or was refused, the line exists by now, so the change really
      // rewrites the file while other threads may still be adding.
      accounts.changePassword("same", "C" + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, added.load());
  std::string text = readFile(path_);
  // Counting newlines finds a second record whatever hash it holds; which thread's hash ends up in
  // the file is left open.
  EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n')) << text;
}

TEST_F(AccountsTest, TailOfAnOverlongLineIsNoRecord) {
  // The first 1023 bytes are one piece; what follows belongs to the same
  // line and must not pass for an account of its own.
  std::string head = "anna:H:";
  // The head is 7 bytes, so 1016 letters fill the piece to 1023 and the next read begins exactly
  // at "eve:". That tail splits into three good fields; not standing at a line start is all that
  // rules it out.
  writeFile(path_, head + std::string(1023 - head.size(), 'x') + "eve:EVEHASH:eve@x\n");
  Accounts accounts(path_);
  EXPECT_EQ("H", accounts.getByID("anna").hash);
  EXPECT_EQ("", accounts.getByID("eve").hash);
  EXPECT_EQ("Unknown user.", testing::thrownText([&] { accounts.check("eve", "x"); }));
  // Were the tail taken for a record, this would fail as a name in use. The long line ends with a
  // newline, so the appended record starts a line of its own and is found.
  EXPECT_NO_THROW(accounts.add("eve", "H2", "eve@example.org"));
  EXPECT_EQ("H2", accounts.getByID("eve").hash);
}

}  // namespace
}  // namespace kelvane
