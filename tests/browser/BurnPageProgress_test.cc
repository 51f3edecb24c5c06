// The burn page's progress in headless Chromium (tests/browser/burn_progress.py)
// on a simulated writer at its real speed: in view and focused after Burn,
// waits timed instead of a made-up percentage, Cancel off with a word once
// writing has begun, speed and time left while writing, the Verifying row
// only when verifying, a notification at the end. The runs in German and
// French at 1280 and 390 px leave screenshots of the wait for a disc and of
// the result in the build directory (screenshots/burn-progress-*).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/Browser.h"
#include "testing/Daemon.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

const std::string kBin = KELVANE_BINARY_DIR;
const std::string kSource = KELVANE_SOURCE_DIR;

TEST(BurnPageProgressTest, ChromiumShowsHonestProgressOfARealTimeBurn) {
  std::string out;
  if (!browserPresent())
    GTEST_SKIP() << "chromium, chromedriver or python3-selenium missing (scripts/install-deps adds them)";
  TempDir work;
  const std::string vdriveDir = work.file("vdrive");
  std::filesystem::create_directories(vdriveDir);
  const std::string vdrive = kBin + "/kelvane-vdrive --dir '" + vdriveDir + "' ";
  ASSERT_EQ(0,
            runCommand({"/bin/sh", "-c", vdrive + "reset --writers 1 && " + vdrive + "speed realtime"}, &out))
      << out;
  // Some seconds of writing at 4x: enough percent events for a speed.
  const std::string file = work.file("photos.raw");
  std::string bytes(3000000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
  std::ofstream(file, std::ios::binary) << bytes;

  Daemon::Options options;
  options.config = {{"waitForCD", "60"}, {"ejectOnDone", "on"}, {"verify", "on"}};
  options.env["KELVANE_VDRIVE_DIR"] = vdriveDir;
  Daemon daemon(options);
  const std::string shots = kBin + "/screenshots";
  std::filesystem::create_directories(shots);
  struct Run {
    const char* lang;
    int width;
    bool verify;
  } runs[] = {
      {"en", 1280, false}, {"de", 1280, true}, {"de", 390, true}, {"fr", 1280, true}, {"fr", 390, true}};
  for (const Run& r : runs) {
    SCOPED_TRACE(std::string(r.lang) + " " + std::to_string(r.width) + (r.verify ? " verify" : ""));
    const std::string prefix = shots + "/burn-progress-" + r.lang + "-" + std::to_string(r.width);
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     kSource + "/tests/browser/burn_progress.py",
                                     "--url",
                                     "http://127.0.0.1:" + std::to_string(daemon.port()),
                                     "--file",
                                     file,
                                     "--feed",
                                     vdrive + "insert 0 cd-r",
                                     "--lang",
                                     r.lang,
                                     "--width",
                                     std::to_string(r.width)};
    if (!r.verify) argv.push_back("--no-verify");
    if (r.lang != std::string("en")) argv.insert(argv.end(), {"--shots", prefix});
    EXPECT_EQ(runCommand(argv, &out, std::chrono::seconds(240)), 0) << out;
    if (r.lang != std::string("en")) {
      for (const char* shot : {"-wait.png", "-result.png"})
        EXPECT_GT(std::filesystem::file_size(prefix + shot), 1000u) << shot;
    }
  }
}

}  // namespace
}  // namespace kelvane::testing
