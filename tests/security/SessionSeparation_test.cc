// Whose sessions a client sees in the running daemon's spool: users whose
// long names begin alike, anonymous clients that call themselves like an
// account, stored sessions from before, and what an upload may put there
// (mode bits, names).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/Accounts.h"
#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

using Lines = std::vector<std::string>;

std::unique_ptr<ProtocolClient> loggedIn(Daemon& daemon, const std::string& name) {
  auto client = std::make_unique<ProtocolClient>(daemon.port());
  EXPECT_EQ("OK connected", client->greeting().back()) << daemon.output();
  EXPECT_EQ("OK ", client->final("setProtocol 4"));
  EXPECT_EQ("OK LOGIN completed", client->final("login " + name + " pw"));
  return client;
}

// Every regular file under dir (recursively).
std::vector<std::filesystem::path> filesUnder(const std::string& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename() != "Kelvane.info") files.push_back(e.path());
  return files;
}

TEST(SessionSeparationTest, UsersWhoseLongNamesBeginAlikeHaveSessionsOfTheirOwn) {
  Daemon daemon;
  const std::string common(63, 'u');
  const std::string hash = Accounts::hashPassword("pw");
  writeFile(daemon.configDir() + "/accounts", common + "a:" + hash + ":a@example.org\n" + common +
                                                  "b:" + hash + ":b@example.org\n" + "alice:" + hash +
                                                  ":alice@example.org\n");
  // A session stored before the upgrade, under the name it has always had.
  const std::string stored = daemon.spoolDir() + "/alice-old";
  std::filesystem::create_directories(stored + "/track001");
  writeFile(stored + "/track001/kept.txt", "kept\n");
  writeFile(stored + "/Kelvane.info", "sizeInKBytes=1\nfiles=1\ntracks=1\n");

  auto a = loggedIn(daemon, common + "a");
  ASSERT_EQ("OK ", a->final("newSession disc"));
  a->sendRaw("putFile secret.txt 7 644 0\nsecret\n");
  ASSERT_EQ("OK file stored", a->readReply().back());
  ASSERT_EQ("OK ", a->final("closeSession"));
  // A session name longer than the old limit is kept whole as well.
  const std::string longName = "a_session_name_that_goes_on_well_past_sixty_four_characters_and_more";
  ASSERT_EQ("OK ", a->final("newSession " + longName));
  ASSERT_EQ("OK ", a->final("closeSession"));

  auto b = loggedIn(daemon, common + "b");
  EXPECT_EQ((Lines{"OK "}), b->command("listSessions"));
  EXPECT_EQ((Lines{"HINT files 0", "HINT tracks 0", "OK "}), b->command("getSessionInfo disc"));
  ASSERT_EQ("OK ", b->final("openSession disc"));
  EXPECT_EQ("OK ", b->final("closeSession"));

  Lines listing = a->command("listSessions");
  std::sort(listing.begin(), listing.end() - 1);
  EXPECT_EQ((Lines{"HINT " + longName, "HINT disc", "OK "}), listing);
  EXPECT_EQ((Lines{"HINT files 1", "HINT tracks 1", "OK "}), a->command("getSessionInfo disc"));

  // The stored session is found by its owner as before.
  auto alice = loggedIn(daemon, "alice");
  EXPECT_EQ((Lines{"HINT old", "OK "}), alice->command("listSessions"));
  EXPECT_EQ((Lines{"HINT files 1", "HINT tracks 1", "OK "}), alice->command("openSession old"));
  // A name no directory entry can hold is refused.
  EXPECT_EQ("ERR session name too long", alice->final("newSession " + std::string(300, 'n')));
}

TEST(SessionSeparationTest, AnonymousClientsNeverSeeAnAccountsSessions) {
  Daemon daemon;  // anonymous use on
  writeFile(daemon.configDir() + "/accounts",
            "john_doe:" + Accounts::hashPassword("pw") + ":j@example.org\n");
  auto john = loggedIn(daemon, "john_doe");
  ASSERT_EQ("OK ", john->final("newSession holiday"));
  john->sendRaw("putFile photo.jpg 5 644 0\nphoto");
  ASSERT_EQ("OK file stored", john->readReply().back());
  ASSERT_EQ("OK ", john->final("closeSession"));

  auto guest = std::make_unique<ProtocolClient>(daemon.port());
  ASSERT_EQ("OK connected", guest->greeting().back());
  // "john" "-" "doe" is spelt "john_doe" in a directory name.
  ASSERT_EQ("OK ", guest->final("system john"));
  ASSERT_EQ("OK ", guest->final("user noID doe"));
  EXPECT_EQ((Lines{"OK "}), guest->command("listSessions"));
  EXPECT_EQ((Lines{"HINT files 0", "HINT tracks 0", "OK "}), guest->command("getSessionInfo holiday"));
  EXPECT_EQ((Lines{"HINT files 0", "HINT tracks 0", "OK "}), guest->command("openSession holiday"));
  EXPECT_EQ("OK file removed", guest->final("remove photo.jpg"));
  EXPECT_EQ("OK ", guest->final("quit"));
  EXPECT_EQ((Lines{"HINT files 1", "HINT tracks 1", "OK "}), john->command("openSession holiday"));
}

TEST(SessionSeparationTest, UploadsKeepPermissionBitsOnlyAndNamesValid) {
  Daemon::Options options;
  options.config = {{"useUTF8", "on"}};
  Daemon daemon(options);
  auto client = std::make_unique<ProtocolClient>(daemon.port());
  ASSERT_EQ("OK ", client->final("setProtocol 4"));
  ASSERT_EQ("OK ", client->final("newSession"));
  client->sendRaw("putFile any 3 -1 0\nabc");
  ASSERT_EQ("OK file stored", client->readReply().back());
  client->sendRaw("putFile all 3 7777 0\nabc");
  ASSERT_EQ("OK file stored", client->readReply().back());
  // A lone surrogate half has no UTF-8 form.
  client->sendRaw("putFile half%uD800x%uDFFF 3 644 0\nabc");
  ASSERT_EQ("OK file stored", client->readReply().back());
  client->sendRaw("putFile ok%u00E9 3 644 0\nabc");
  ASSERT_EQ("OK file stored", client->readReply().back());

  std::vector<std::string> names;
  for (const auto& path : filesUnder(daemon.spoolDir())) {
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 07000) << path << " mode " << std::oct << st.st_mode;
    names.push_back(path.filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"all", "any", "half_x_", "ok\xc3\xa9"}), names);
}

}  // namespace
}  // namespace kelvane::testing
