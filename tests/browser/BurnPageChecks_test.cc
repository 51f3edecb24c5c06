// The burn page's checks before the upload, in headless Chromium
// (tests/browser/burn_checks.py): an oversized list cannot be sent, files
// that are no audio or no disc image are refused before a byte goes out,
// and Copies and Speed are checked with the field named.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/Browser.h"
#include "testing/Daemon.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

const std::string kSource = KELVANE_SOURCE_DIR;

void sparse(const std::string& path, const std::string& start, int64_t size) {
  std::ofstream(path, std::ios::binary) << start;
  std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
}

std::string noise(size_t n) {
  std::string bytes(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// A WAV header of CD audio announcing dataBytes of sound.
std::string wavHeader(uint32_t dataBytes) {
  auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
  };
  return "RIFF" + le(36 + dataBytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(44100, 4) +
         le(176400, 4) + le(4, 2) + le(16, 2) + "data" + le(dataBytes, 4);
}

TEST(BurnPageChecksTest, ChromiumSendsNoByteOfAListThatCannotBeBurnt) {
  if (!browserPresent())
    GTEST_SKIP() << "chromium, chromedriver or python3-selenium missing (scripts/install-deps adds them)";
  TempDir work;
  const std::string dir = work.file("files");
  std::filesystem::create_directories(dir);
  // Larger than a CD and than the default quota of 800 MiB; never read.
  sparse(dir + "/big.bin", "", 900000000);
  std::ofstream(dir + "/small.txt") << "small\n";
  std::ofstream(dir + "/readme.txt") << "Pictures of the trip.\n";
  std::ofstream(dir + "/noise.wav", std::ios::binary) << noise(200000);
  std::ofstream(dir + "/noise.mp3", std::ios::binary) << noise(300000);
  // 81 minutes announced: one more than an audio CD holds.
  const uint32_t longBytes = 81u * 60u * 176400u;
  sparse(dir + "/long.wav", wavHeader(longBytes), 44 + static_cast<int64_t>(longBytes));
  std::string out;
  const std::string wav = dir + "/tone.wav";
  ASSERT_EQ(0, runCommand({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "2.6",
                           "sine", "440"},
                          &out))
      << out;
  ASSERT_EQ(0, runCommand({"/usr/bin/lame", "--quiet", wav, dir + "/tone.mp3"}, &out)) << out;
  ASSERT_EQ(0, runCommand({"/usr/bin/oggenc", "-Q", wav, "-o", dir + "/tone.ogg"}, &out)) << out;
  std::filesystem::create_directories(work.file("tree"));
  std::ofstream(work.file("tree/a.txt")) << "in an image\n";
  ASSERT_EQ(0, runCommand({"/usr/bin/mkisofs", "-quiet", "-o", dir + "/disc.iso", work.file("tree")}, &out))
      << out;

  Daemon::Options options;
  options.config = {{"DVDSupport", "on"}};
  Daemon daemon(options);
  for (const char* lang : {"en", "fr"}) {
    SCOPED_TRACE(lang);
    const int rc =
        runCommand({"/usr/bin/python3", kSource + "/tests/browser/burn_checks.py", "--url",
                    "http://127.0.0.1:" + std::to_string(daemon.port()), "--dir", dir, "--lang", lang},
                   &out, std::chrono::seconds(180));
    EXPECT_EQ(rc, 0) << out;
  }
}

}  // namespace
}  // namespace kelvane::testing
