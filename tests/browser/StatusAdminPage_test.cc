// The status page's administrator controls in a real browser: headless
// Chromium, driven through WebDriver, logs in as an administrator, holds,
// releases and cancels the job of a protocol client waiting for the one
// simulated writer, in English, German and French. The client gets its
// error, the admin history has the three actions, and screenshots of the
// page with the controls go into the build directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "client/Accounts.h"
#include "testing/Browser.h"
#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBin = KELVANE_BINARY_DIR;
const std::string kSource = KELVANE_SOURCE_DIR;
// Where the test machines keep axe-core (scripts/install-deps puts it there).
const std::string kAxe = "/usr/local/share/kelvane-test/node_modules/axe-core/axe.min.js";

std::string readUntil(ProtocolClient& client, const std::string& prefix, std::chrono::seconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<std::string> line = client.readLine(1s);
    if (!line) continue;
    last = *line;
    if (last.rfind(prefix, 0) == 0 || ProtocolClient::isFinal(last)) break;
  }
  return last;
}

TEST(StatusAdminPageTest, ChromiumAdministratorHoldsReleasesAndCancelsInThreeLanguages) {
  if (!browserPresent())
    GTEST_SKIP() << "chromium, chromedriver or python3-selenium missing (scripts/install-deps adds them)";
  if (access(kAxe.c_str(), R_OK) != 0) GTEST_SKIP() << "axe-core missing: " << kAxe;

  TempDir work;
  const std::string vdriveDir = work.file("vdrive");
  std::filesystem::create_directories(vdriveDir);
  auto vdrive = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {kBin + "/kelvane-vdrive", "--dir", vdriveDir};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(0, runCommand(argv, &out)) << out;
  };
  vdrive({"reset", "--writers", "1"});
  vdrive({"speed", "fast"});
  vdrive({"autofeed", "off"});
  vdrive({"remove", "0"});
  Daemon::Options options;
  options.config = {{"waitForCD", "5"},
                    {"ejectOnDone", "on"},
                    {"ejectOnReservation", "on"},
                    {"administrators", "boss"},
                    {"maxMBytesPerSession", "50"}};
  options.env["KELVANE_VDRIVE_DIR"] = vdriveDir;
  Daemon daemon(options);
  std::ofstream(daemon.configDir() + "/accounts", std::ios::app)
      << "boss:" << Accounts::hashPassword("boss word") << ":boss@localhost\n"
      << "alice:" << Accounts::hashPassword("pw") << ":alice@localhost\n";

  // An anonymous client holds the writer, waiting for a disc, all along.
  ProtocolClient holder(daemon.port());
  ASSERT_EQ("OK ", holder.final("newSession"));
  holder.sendRaw("putFile h.txt 2 644 1700000000\nh\n");
  ASSERT_EQ("OK file stored", holder.readReply().back());
  holder.sendLine("burnSession");
  ASSERT_EQ("HINT writer reserved", readUntil(holder, "HINT writer reserved"));

  const std::string shots = kBin + "/screenshots";
  std::filesystem::create_directories(shots);
  size_t historyLines = 0;
  for (const std::string lang : {"en", "de", "fr"}) {
    SCOPED_TRACE(lang);
    ProtocolClient alice(daemon.port());
    ASSERT_EQ("OK ", alice.final("setProtocol 4"));
    ASSERT_EQ("OK LOGIN completed", alice.final("login alice pw"));
    ASSERT_EQ("OK ", alice.final("newSession photos_" + lang));
    alice.sendRaw("putFile a.txt 2 644 1700000000\na\n");
    ASSERT_EQ("OK file stored", alice.readReply().back());
    alice.sendLine("burnSession");
    ASSERT_EQ("HINT rank 1", readUntil(alice, "HINT rank"));

    const std::string shot = shots + "/status-admin-" + lang + ".png";
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     kSource + "/tests/browser/status_admin.py",
                                     "--url",
                                     "http://127.0.0.1:" + std::to_string(daemon.port()),
                                     "--lang",
                                     lang,
                                     "--user",
                                     "boss",
                                     "--password",
                                     "boss word",
                                     "--owner",
                                     "alice",
                                     "--screenshot",
                                     shot,
                                     "--axe",
                                     kAxe};
    if (lang == "en") argv.insert(argv.end(), {"--narrow-screenshot", shots + "/status-admin-390.png"});
    std::string out;
    const int rc = runCommand(argv, &out, std::chrono::seconds(180));
    EXPECT_EQ(0, rc) << out;
    EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0, 1000u);

    // The page's cancel reached the waiting client, whose session stays.
    EXPECT_EQ("ERR job cancelled by an administrator", readUntil(alice, "OK"));
    const std::vector<std::string> sessions = alice.command("listSessions");
    EXPECT_NE(std::find(sessions.begin(), sessions.end(), "HINT photos_" + lang), sessions.end())
        << ::testing::PrintToString(sessions);

    // The page's three actions, in order, in the administrators' history.
    std::ifstream history(daemon.logDir() + "/admin");
    std::vector<std::string> lines;
    for (std::string line; std::getline(history, line);) lines.push_back(line);
    ASSERT_EQ(historyLines + 3, lines.size());
    const char* actions[] = {" boss hold job ", " boss release job ", " boss cancel job "};
    for (size_t i = 0; i < 3; ++i)
      EXPECT_NE(lines[historyLines + i].find(actions[i]), std::string::npos) << lines[historyLines + i];
    historyLines = lines.size();
  }
  holder.sendLine("noop");
  EXPECT_EQ("ERR reservation cancelled", readUntil(holder, "OK"));
}

}  // namespace
}  // namespace kelvane::testing
