// Clients that vanish at the worst moments: while queued for the writer,
// while the writer waits for a disc, in the middle of an upload, in the
// middle of an MP3 conversion and during the write itsel One daemon lives
// through all of them; after each, what the client had stored is still in
// the spool, no child process is left and the next client burns at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "testing/DaemonFixture.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

/// Reads lines until one starts with prefix or a final reply comes; the last
/// line read ("" when none).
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

/// An MP3 of a few seconds of tone, made with the real tools.
std::string makeMp3(const TempDir& work) {
  std::string wav = work.file("tone.wav"), mp3 = work.file("tone.mp3"), out;
  EXPECT_EQ(0, runCommand({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "20",
                           "sine", "440"},
                          &out))
      << out;
  EXPECT_EQ(0, runCommand({"/usr/bin/lame", "--quiet", "-b", "128", wav, mp3}, &out)) << out;
  return readFile(mp3);
}

class ClientLossTest : public DaemonFixture {};

TEST_F(ClientLossTest, DaemonRecoversFromEveryVanishedClient) {
  std::string mp3 = makeMp3(work_);
  ASSERT_GT(mp3.size(), 100000u);
  const std::string partial = patternBytes(40000, 7);
  std::unique_ptr<ProtocolClient> holder;

  struct Case {
    const char* name;
    // Brings the victim (with its session "victim" already uploaded) to the
    // moment at which it vanishes.
    std::function<void(ProtocolClient&)> bringToTheMoment;
    // Checked once the victim is gone, after the daemon noticed.
    std::function<void()> afterwards;
    bool sessionStays = true;  // a burnt session is gone with its burn
  } cases[] = {
      {"queued for the writer",
       [&](ProtocolClient& victim) {
         // Another client holds the only writer, waiting for a disc.
         vdrive({"autofeed", "off"});
         vdrive({"remove", "0"});
         holder = connect();
         upload(*holder, "holder", {{"h.txt", "h\n"}});
         holder->sendLine("burnSession");
         ASSERT_EQ("HINT writer reserved", readUntil(*holder, "HINT writer reserved"));
         victim.sendLine("burnSession");
         ASSERT_EQ("HINT rank 1", readUntil(victim, "HINT rank"));
         // The victim vanishes first, then the holder gives up.
         victim.close();
         std::this_thread::sleep_for(200ms);
         holder->sendLine("noop");
         EXPECT_EQ("ERR reservation cancelled", holder->readReply(30s).back());
         holder.reset();
       },
       nullptr},
      {"waiting for a disc",
       [&](ProtocolClient& victim) {
         vdrive({"autofeed", "off"});
         vdrive({"remove", "0"});
         victim.sendLine("burnSession");
         ASSERT_EQ("HINT writer reserved", readUntil(victim, "HINT writer reserved"));
       },
       nullptr},
      {"in the middle of putFileContinue",
       [&](ProtocolClient& victim) {
         ASSERT_EQ("OK file created", victim.final("putFileStart part.bin"));
         victim.sendRaw("putFileContinue 100000\n" + partial);
       },
       [&]() {
         // What arrived stays in the file.
         std::string file;
         for (int i = 0; i < 100 && readFile(file).size() < partial.size(); ++i) {
           file = spoolFile("victim", "part.bin");
           std::this_thread::sleep_for(50ms);
         }
         ASSERT_NE("", file);
         EXPECT_TRUE(readFile(file) == partial);
       }},
      {"converting an MP3",
       [&](ProtocolClient& victim) {
         victim.sendRaw("putTrack mp3 " + std::to_string(mp3.size()) + "\n" + mp3.substr(0, mp3.size() / 2));
         // The decoder is at work when the client goes.
         for (int i = 0; i < 100 && childPidsNamed(daemon_->pid(), "mpg123").empty(); ++i)
           std::this_thread::sleep_for(50ms);
         EXPECT_FALSE(childPidsNamed(daemon_->pid(), "mpg123").empty());
       },
       nullptr},
      {"burning",
       [&](ProtocolClient& victim) {
         // At the speed asked for the write lasts long enough to be cut.
         vdrive({"speed", "realtime"});
         vdrive({"autofeed", "cd-r", "--delay", "0"});
         std::string data = patternBytes(3 << 20, 3);
         victim.sendRaw("putFile long.bin " + std::to_string(data.size()) + " 644 0\n" + data);
         ASSERT_EQ("OK file stored", victim.readReply().back());
         victim.sendLine("burnSession");
         ASSERT_EQ("HINT cdrecord started", readUntil(victim, "HINT cdrecord started", 60s));
       },
       [&]() {
         vdrive({"speed", "fast"});
       },
       false},
  };

  start({{"CDwriters", "0,0,0"}, {"audioCDSupport", "on"}, {"maxMBytesPerSession", "50"}});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree stored = {{"kept/", ""},
                   {"kept/a.bin", patternBytes(70000, ++n)},
                   {"b.txt", "accepted before the client vanished\n"}};
    {
      auto victim = connectLoggedIn("victim");
      upload(*victim, "victim", stored);
      c.bringToTheMoment(*victim);
    }  // the connection is dropped here
    if (c.afterwards) c.afterwards();
    if (c.sessionStays) expectInSpool("victim", stored);

    expectServesTheNextClient(c.name);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kelvane::testing
