// The status page at a glance in headless Chromium (tests/browser/status_glance.py):
// every connection taken shows as a full row and a warning, the last burn
// reads as words, the figures are small pictures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/ApiClient.h"
#include "testing/Browser.h"
#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

const std::string kBin = KELVANE_BINARY_DIR;
const std::string kSource = KELVANE_SOURCE_DIR;

TEST(StatusGlanceTest, ChromiumShowsFullConnectionsRecentJobsInWordsAndFigures) {
  std::string out;
  if (!browserPresent())
    GTEST_SKIP() << "chromium, chromedriver or python3-selenium missing (scripts/install-deps adds them)";
  TempDir work;
  const std::string vdriveDir = work.file("vdrive");
  std::filesystem::create_directories(vdriveDir);
  const std::string vdrive = kBin + "/kelvane-vdrive --dir '" + vdriveDir + "'";
  ASSERT_EQ(0, runCommand({"/bin/sh", "-c",
                           vdrive + " reset --writers 1 && " + vdrive + " speed fast && " + vdrive +
                               " autofeed cd-r --delay 0"},
                          &out))
      << out;
  Daemon::Options options;
  options.config = {{"maxOpenConnections", "1"}, {"waitForCD", "5"}, {"ejectOnDone", "on"}};
  options.env["KELVANE_VDRIVE_DIR"] = vdriveDir;
  Daemon daemon(options);
  {
    ApiClient api(daemon.port());
    ASSERT_EQ(api.login("", "").status, 200);
    ASSERT_EQ(api.post("/api/sessions", "{}").status, 201);
    ASSERT_EQ(api.put("/api/files/a.txt", "a").status, 201);
    ASSERT_EQ(api.post("/api/burn").status, 202);
    std::vector<ApiEvent> events = api.events();
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(events.back().data["ok"].flag) << events.back().data["text"].text;
    api.post("/api/logout");
  }
  // The one connection allowed, held while the page is looked at.
  ProtocolClient held(daemon.port());
  for (const char* lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    EXPECT_EQ(runCommand({"/usr/bin/python3", kSource + "/tests/browser/status_glance.py", "--url",
                          "http://127.0.0.1:" + std::to_string(daemon.port()), "--lang", lang},
                         &out, std::chrono::seconds(120)),
              0)
        << out;
  }
}

}  // namespace
}  // namespace kelvane::testing
