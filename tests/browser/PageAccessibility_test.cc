// axe-core over every page in headless Chromium (tests/browser/page_axe.py),
// in English, German and French, at 1280 px and on a 390 px phone: no
// violation of critical, serious or moderate impact, `lang` set to the
// page's language, and no page wider than the phone's screen. axe-core
// comes from scripts/install-deps (or KELVANE_AXE names axe.min.js).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "testing/Browser.h"
#include "testing/Daemon.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

const std::string kSource = KELVANE_SOURCE_DIR;

std::string axeScript() {
  const char* named = std::getenv("KELVANE_AXE");
  return named ? named : "/usr/local/share/kelvane-test/node_modules/axe-core/axe.min.js";
}

TEST(PageAccessibilityTest, EveryPageInEveryLanguagePassesAxeOnADeskAndAPhone) {
  std::string out;
  if (!browserPresent() || access(axeScript().c_str(), R_OK) != 0)
    GTEST_SKIP()
        << "chromium, chromedriver, python3-selenium or axe-core missing (scripts/install-deps adds them)";
  TempDir work;
  const std::string file = work.file("photo.jpg"), other = work.file("notes.txt");
  std::ofstream(file, std::ios::binary) << std::string(5000, 'p');
  std::ofstream(other) << "notes\n";
  Daemon daemon;
  for (const char* lang : {"en", "de", "fr"}) {
    SCOPED_TRACE(lang);
    const int rc = runCommand({"/usr/bin/python3", kSource + "/tests/browser/page_axe.py", "--url",
                               "http://127.0.0.1:" + std::to_string(daemon.port()), "--axe", axeScript(),
                               "--file", file, "--file", other, "--lang", lang},
                              &out, std::chrono::seconds(240));
    EXPECT_EQ(rc, 0) << out;
  }
}

}  // namespace
}  // namespace kelvane::testing
