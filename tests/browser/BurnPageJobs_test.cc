// The burn page's other jobs in headless Chromium (tests/browser/burn_jobs.py):
// a list kept on the server is burnt twice, the second time without an
// upload; a rewritable disc is blanked; the password
// changed on the page is the one the next log-in takes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/Accounts.h"
#include "testing/ApiClient.h"
#include "testing/Browser.h"
#include "testing/Daemon.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

const std::string kBin = KELVANE_BINARY_DIR;
const std::string kSource = KELVANE_SOURCE_DIR;

TEST(BurnPageJobsTest, ChromiumBurnsAKeptSessionAgainBlanksAndChangesThePassword) {
  std::string out;
  if (!browserPresent())
    GTEST_SKIP() << "chromium, chromedriver or python3-selenium missing (scripts/install-deps adds them)";
  TempDir work;
  const std::string vdriveDir = work.file("vdrive");
  std::filesystem::create_directories(vdriveDir);
  const std::string vdrive = kBin + "/kelvane-vdrive --dir '" + vdriveDir + "'";
  ASSERT_EQ(0,
            runCommand({"/bin/sh", "-c", vdrive + " reset --writers 1 && " + vdrive + " speed fast"}, &out))
      << out;
  const std::string file = work.file("letter.txt");
  std::ofstream(file) << "Dear all,\nthe photos follow.\n";

  Daemon::Options options;
  options.config = {{"waitForCD", "30"}, {"ejectOnDone", "on"}};
  options.env["KELVANE_VDRIVE_DIR"] = vdriveDir;
  Daemon daemon(options);
  std::ofstream(daemon.configDir() + "/accounts", std::ios::app)
      << "carol:" << Accounts::hashPassword("pass word") << ":carol@localhost\n";

  const int rc =
      runCommand({"/usr/bin/python3", kSource + "/tests/browser/burn_jobs.py", "--url",
                  "http://127.0.0.1:" + std::to_string(daemon.port()), "--user", "carol", "--password",
                  "pass word", "--new-password", "a new one", "--file", file, "--vdrive", vdrive},
                 &out, std::chrono::seconds(300));
  ASSERT_EQ(rc, 0) << out << daemon.output();
  EXPECT_EQ(ApiClient(daemon.port()).login("carol", "pass word").status, 401);
  EXPECT_EQ(ApiClient(daemon.port()).login("carol", "a new one").status, 200);
}

}  // namespace
}  // namespace kelvane::testing
