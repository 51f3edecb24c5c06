// The burn page in a real browser: headless Chromium, driven through
// WebDriver (chromedriver and python3-selenium, from scripts/install-deps),
// logs in, picks a folder with the file chooser (or drops it on the page),
// burns onto a simulated writer and waits for the result, in English,
// German and French. The disc
// is then read back and compared byte for byte with the folder; screenshots
// taken while the job waits for a disc go into the build directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "client/Accounts.h"
#include "testing/Browser.h"
#include "testing/Daemon.h"
#include "testing/IsoFiles.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

const std::string kBin = KELVANE_BINARY_DIR;
const std::string kSource = KELVANE_SOURCE_DIR;

class BurnPageTest : public ::testing::Test {
 protected:
  std::string vdrive(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kBin + "/kelvane-vdrive", "--dir", vdriveDir_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(0, runCommand(argv, &out)) << out;
    return out;
  }

  /// The disc in drive 0 (the burnt one: ejected, it stays in the open
  /// tray until the next is put in), exported; its directory.
  std::string exportDisc() {
    std::string dir = work_.file("disc" + std::to_string(++exports_));
    vdrive({"export", "0", dir});
    return dir;
  }

  std::map<std::string, std::string> imageFiles(const std::string& iso) { return isoFiles(iso, iso + ".d"); }

  TempDir work_;
  std::string vdriveDir_;
  int exports_ = 0;
};

TEST_F(BurnPageTest, ChromiumBurnsAPickedOrDroppedFolderInThreeLanguages) {
  if (!browserPresent())
    GTEST_SKIP() << "chromium, chromedriver or python3-selenium missing (scripts/install-deps adds them)";

  vdriveDir_ = work_.file("vdrive");
  std::filesystem::create_directories(vdriveDir_);
  vdrive({"reset", "--writers", "1"});
  vdrive({"speed", "fast"});
  Daemon::Options options;
  // With DVDSupport the page offers every medium the server writes.
  options.config = {
      {"waitForCD", "2"}, {"ejectOnDone", "on"}, {"ejectOnReservation", "on"}, {"DVDSupport", "on"}};
  options.env["KELVANE_VDRIVE_DIR"] = vdriveDir_;
  // The mail program keeps what it is given, for the registration on the page.
  const std::string mailDir = work_.file("mail");
  std::filesystem::create_directories(mailDir);
  std::ofstream(mailDir + "/mail") << "#!/bin/sh\n{ echo \"$@\"; cat; } >> \"" << mailDir << "/record\"\n";
  std::filesystem::permissions(mailDir + "/mail", std::filesystem::perms::owner_all);
  options.extraPath = {mailDir};
  Daemon daemon(options);
  std::ofstream(daemon.configDir() + "/accounts", std::ios::app)
      << "carol:" << Accounts::hashPassword("pass word") << ":carol@localhost\n";

  // A folder with a sub-folder, a name with a blank, binary and empty files.
  const std::string folder = work_.file("Trip photos");
  std::map<std::string, std::string> tree;
  std::string binary(200000, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919) % 256);
  tree["Trip photos/readme.txt"] = "Pictures of the trip.\n";
  tree["Trip photos/day 1/beach.raw"] = binary;
  tree["Trip photos/day 1/empty.txt"] = "";
  tree["Trip photos/day 2/notes/list.txt"] = "one\ntwo\nthree\n";
  for (const auto& [path, data] : tree) {
    std::string full = work_.file(path);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << data;
  }

  const std::string shots = kBin + "/screenshots";
  std::filesystem::create_directories(shots);
  // A blank disc goes in only once the page has shown the wait for one.
  const std::string feed = kBin + "/kelvane-vdrive --dir '" + vdriveDir_ + "' insert 0 cd-r";
  for (const std::string lang : {"en", "de", "fr"}) {
    SCOPED_TRACE(lang);
    std::string out;
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     kSource + "/tests/browser/burn_page.py",
                                     "--url",
                                     "http://127.0.0.1:" + std::to_string(daemon.port()),
                                     "--folder",
                                     folder,
                                     "--lang",
                                     lang,
                                     "--screenshot",
                                     shots + "/burn-page-" + lang + ".png",
                                     "--feed",
                                     feed,
                                     "--files",
                                     std::to_string(tree.size())};
    if (lang == "en") argv.insert(argv.end(), {"--user", "carol", "--password", "pass word"});
    // The German run drops the folder on the page instead of picking it.
    if (lang == "de") argv.push_back("--drop");
    // The French one asks for an account on the page before it goes on anonymously.
    if (lang == "fr") argv.insert(argv.end(), {"--register", "remy", "remy@example.org"});
    int rc = runCommand(argv, &out, std::chrono::seconds(240));
    ASSERT_EQ(rc, 0) << out;
    EXPECT_TRUE(std::filesystem::file_size(shots + "/burn-page-" + lang + ".png") > 1000);
    if (lang == "fr") {
      const std::string mail = readFile(mailDir + "/record");
      // Named after the product, in the page's language, with the page's address.
      EXPECT_NE(mail.find("-s Kelvane compte -- remy@example.org\n"), std::string::npos) << mail;
      EXPECT_NE(mail.find("Utilisateur: remy, Mot de passe: "), std::string::npos) << mail;
      EXPECT_NE(mail.find("Gravez un disque ici : http://127.0.0.1:" + std::to_string(daemon.port()) +
                          "/burn.html\n"),
                std::string::npos)
          << mail;
      EXPECT_NE(readFile(daemon.configDir() + "/accounts").find("\nremy:"), std::string::npos);
    }

    std::map<std::string, std::string> disc = imageFiles(exportDisc() + "/session1.iso");
    EXPECT_EQ(disc.size(), tree.size());
    for (const auto& [path, data] : tree) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(disc.count(path)) << "not on the disc";
      EXPECT_TRUE(disc[path] == data) << "contents differ";
    }
  }
}

// A folder of names in four scripts and two long names that share their
// first 70 characters, burnt with Joliet on and the image made on the fly:
// Rock Ridge and Joliet show exactly those names. A name with an emoji
// beside them gets a Joliet name of its own, and the result lists it.
TEST_F(BurnPageTest, ChromiumBurnsNamesOfEveryLanguageWithJolietOnTheFly) {
  if (!browserPresent())
    GTEST_SKIP() << "chromium, chromedriver or python3-selenium missing (scripts/install-deps adds them)";

  vdriveDir_ = work_.file("vdrive");
  std::filesystem::create_directories(vdriveDir_);
  vdrive({"reset", "--writers", "1"});
  vdrive({"speed", "fast"});
  Daemon::Options options;
  options.config = {
      {"waitForCD", "2"}, {"ejectOnDone", "on"}, {"ejectOnReservation", "on"}, {"imageOnTheFly", "on"}};
  options.env["KELVANE_VDRIVE_DIR"] = vdriveDir_;
  Daemon daemon(options);

  const std::string shared(70, 'x');
  const std::map<std::string, std::string> named = {
      {"\xc3\x9c"
       "berblick 2026.txt",
       "de"},
      {"\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac.txt", "el"},
      {"\xc5\x82\xc3\xb3"
       "d\xc5\xba.txt",
       "pl"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.txt",
       "ja"},
      {shared + " Bericht Januar.txt", "long 1"},
      {shared + " Bericht Februar.txt", "long 2"}};
  const std::string emoji = "Urlaub \xf0\x9f\x98\x80.jpg";
  const std::string folder = work_.file("Namen");
  std::filesystem::create_directories(folder);
  for (const auto& [name, data] : named) std::ofstream(folder + "/" + name, std::ios::binary) << data;
  std::ofstream(folder + "/" + emoji, std::ios::binary) << "emoji";

  const std::string shots = kBin + "/screenshots";
  std::filesystem::create_directories(shots);
  const std::string feed = kBin + "/kelvane-vdrive --dir '" + vdriveDir_ + "' insert 0 cd-r";
  std::string out;
  int rc = runCommand({"/usr/bin/python3", kSource + "/tests/browser/burn_page.py", "--url",
                       "http://127.0.0.1:" + std::to_string(daemon.port()), "--folder", folder, "--lang",
                       "en", "--screenshot", shots + "/burn-page-names.png", "--feed", feed, "--files",
                       std::to_string(named.size() + 1), "--expect-note",
                       "Joliet name changed: Namen/" + emoji + " -> Namen/Urlaub _.jpg"},
                      &out, std::chrono::seconds(240));
  ASSERT_EQ(rc, 0) << out << daemon.output();

  const std::string iso = exportDisc() + "/session1.iso";
  std::map<std::string, std::string> rockRidge, joliet;
  for (const auto& [name, data] : named) rockRidge["Namen/" + name] = joliet["Namen/" + name] = data;
  rockRidge["Namen/" + emoji] = "emoji";
  joliet["Namen/Urlaub _.jpg"] = "emoji";
  EXPECT_EQ(rockRidge, isoFiles(iso, iso + ".rr"));
  EXPECT_EQ(joliet, isoFiles(iso, iso + ".joliet", false, IsoNames::kJoliet));
}

}  // namespace
}  // namespace kelvane::testing
