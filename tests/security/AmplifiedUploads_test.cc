// Audio uploads whose header claims a format that makes a few kilobytes
// last for hours: the running daemon's conversion must refuse them (with
// the conversion's usual failure) and keep nothing of them, while tracks
// of the lowest sensible format still convert.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/Daemon.h"
#include "testing/JsonParser.h"
#include "testing/ProtocolClient.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

void putLE(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A PCM WAV of the given format around data; before, if any, is a chunk
// placed ahead of the format chunk.
std::string wav(uint32_t rate, int channels, int bits, const std::string& data,
                const std::string& before = "") {
  std::string fmt = "fmt ";
  putLE(fmt, 16, 4);
  putLE(fmt, 1, 2);
  putLE(fmt, static_cast<uint32_t>(channels), 2);
  putLE(fmt, rate, 4);
  putLE(fmt, rate * static_cast<uint32_t>(channels * bits / 8), 4);
  putLE(fmt, static_cast<uint32_t>(channels * bits / 8), 2);
  putLE(fmt, static_cast<uint32_t>(bits), 2);
  std::string body = "WAVE" + before + fmt + "data";
  putLE(body, static_cast<uint32_t>(data.size()), 4);
  body += data;
  std::string file = "RIFF";
  putLE(file, static_cast<uint32_t>(body.size()), 4);
  return file + body;
}

std::string noise(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(i * 37 + i / 7);
  return s;
}

int64_t storeKBytes(const Daemon& daemon) {
  JsonValue doc = parseJson(webGet(daemon.port(), "/status.json").body);
  return static_cast<int64_t>(doc["store"]["usedKBytes"].number);
}

// The session directories' files other than the info files.
std::vector<std::string> spoolFiles(const Daemon& daemon) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(daemon.spoolDir()))
    if (e.is_regular_file() && e.path().filename() != "Kelvane.info") files.push_back(e.path().string());
  return files;
}

TEST(AmplifiedUploadsTest, WavThatWouldGrowAThousandfoldIsRefusedAndLeavesNothing) {
  Daemon::Options options;
  options.config = {{"maxMBytesPerSession", "50"}};  // what a refusal that comes too late meets
  Daemon daemon(options);
  std::string list = "LIST";
  putLE(list, 5000, 4);
  list += "INFO" + std::string(4996, 'x');
  struct Case {
    const char* name;
    std::string file;
    bool headerSeen;
  } cases[] = {
      // 20 KB at 2 Hz: some 800 MB of CD audio.
      {"rate below any CD source", wav(2, 1, 8, noise(20000)), true},
      // The format chunk beyond the first read: only the output bound sees it.
      {"format chunk out of sight", wav(2, 1, 8, noise(20000), list), false},
  };
  auto client = std::make_unique<ProtocolClient>(daemon.port());
  const int64_t before = storeKBytes(daemon);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ("OK ", client->final("newSession"));
    const auto start = std::chrono::steady_clock::now();
    client->sendRaw("putTrack wav " + std::to_string(c.file.size()) + "\n" + c.file);
    const std::string reply = client->readReply(std::chrono::seconds(60)).back();
    // Refused at once when the header shows the format; otherwise when the
    // output passes its bound, at the latest when the track is closed.
    if (c.headerSeen) {
      EXPECT_EQ("ERR unexpected end of converter", reply);
    }
    // The rest of the upload was skipped: the stream is in step.
    EXPECT_EQ("OK ", client->final("noop"));
    client->final("closeSession");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ((std::vector<std::string>{}), spoolFiles(daemon));
    EXPECT_EQ(before, storeKBytes(daemon));
  }
  ASSERT_EQ("OK ", client->final("newSession"));
  // Tracks of the lowest rate taken still convert, numbered from 1.
  const std::string low = wav(8000, 1, 8, noise(16000));
  client->sendRaw("putTrack wav " + std::to_string(low.size()) + "\n" + low);
  EXPECT_EQ("OK file stored", client->readReply(std::chrono::seconds(60)).back());
  ASSERT_EQ("OK ", client->final("closeSession"));
  std::vector<std::string> files = spoolFiles(daemon);
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ("track001.wav", std::filesystem::path(files[0]).filename().string());
  // Two seconds at CD rate and the header.
  EXPECT_NEAR(2 * 176400 + 44, static_cast<double>(std::filesystem::file_size(files[0])), 4096);
}

}  // namespace
}  // namespace kelvane::testing
