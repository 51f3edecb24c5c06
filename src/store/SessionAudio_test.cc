// The audio side of Session with the real decoders: tracks converted while
// they arrive and finished when the session moves on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Exception.h"
#include "store/AudioHeaders.h"
#include "store/Session.h"
#include "testing/Daemon.h"
#include "testing/StoreFixture.h"
#include "testing/StringByteSource.h"

namespace kelvane {
namespace {

using testing::readFile;
using testing::StringByteSource;

class SessionAudioTest : public testing::StoreFixture {
 protected:
  static void SetUpTestSuite() {
    src_ = new testing::TempDir;
    tone({"-r", "44100", "-c", "2", "-b", "16"}, "cd.wav", "1.5");
    tone({"-r", "22050", "-c", "1", "-b", "16"}, "mono22.wav", "1.5");
    tone({"-r", "22050", "-c", "1", "-b", "16"}, "long22.wav", "20");
    run({"/usr/bin/lame", "--quiet", src("cd.wav"), src("cd.mp3")});
    run({"/usr/bin/oggenc", "-Q", src("mono22.wav"), "-o", src("mono22.ogg")});
  }
  static void TearDownTestSuite() {
    delete src_;
    src_ = nullptr;
  }
  static std::string src(const std::string& name) { return src_->file(name); }
  static void run(const std::vector<std::string>& argv) {
    std::string out;
    ASSERT_EQ(testing::runCommand(argv, &out), 0) << out;
  }
  static void tone(const std::vector<std::string>& format, const std::string& name, const char* seconds) {
    std::vector<std::string> argv = {"/usr/bin/sox", "-n"};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.push_back(src(name));
    for (const char* a : {"synth", seconds, "sine", "440"}) argv.push_back(a);
    run(argv);
  }

  void SetUp() override {
    makeStore();
    session_ = open(1, "u", "disc");
    // A copy, because tests read the track files after session_.reset(), when the session can no
    // longer be asked.
    dir_ = session_->directory();
  }

  // Seconds of audio in a finished CD-format track; -1 if it is not one.
  static double seconds(const std::string& path) {
    std::string file = readFile(path);
    WavInfo info;
    std::istringstream in(file);
    try {
      readWavHeader(info, in);
    } catch (const Exception& e) {
      ADD_FAILURE() << path << ": " << e.message();
      return -1;
    }
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sampleRate, 44100);
    EXPECT_EQ(info.blockAlign, 4);
    // The file must be exactly the 44-byte header and its data: 1.5 s at 176400 bytes a second
    // gives 264600, so 264644 in all.
    EXPECT_EQ(static_cast<size_t>(info.dataSize) + 44, file.size());
    return info.dataSize / 176400.0;
  }

  static testing::TempDir* src_;
  std::unique_ptr<Session> session_;
  std::string dir_;
};

testing::TempDir* SessionAudioTest::src_ = nullptr;

TEST_F(SessionAudioTest, TracksAreConvertedAndFinishedWhenTheSessionMovesOn) {
  std::string mp3 = readFile(src("cd.mp3"));
  std::string wav = readFile(src("mono22.wav"));
  StringByteSource source(mp3 + wav + "NEXT", 3000);
  session_->createTrack("mp3", false);
  session_->storeTrackData(source, 5000);
  session_->storeTrackData(source, static_cast<int64_t>(mp3.size() - 5000));  // "continue"
  session_->createTrack("wav", false);                                        // finishes track001
  EXPECT_NEAR(seconds(dir_ + "/track001.wav"), 1.5, 0.03);
  session_->storeTrackData(source, static_cast<int64_t>(wav.size()));
  EXPECT_EQ(source.rest(), "NEXT");
  int sizeKB = session_->sizeInKBytes();
  session_.reset();  // closing the session finishes track002
  EXPECT_NEAR(seconds(dir_ + "/track002.wav"), 1.5, 0.03);
  // Every block is accounted (in whole KiB): at least the finished track001.
  EXPECT_GE(sizeKB * 1024, 264600 + 44);
}

TEST_F(SessionAudioTest, FirstTrackFinishesTheRunningTrack) {
  std::string ogg = readFile(src("mono22.ogg"));
  StringByteSource source(ogg);
  session_->createTrack("ogg", false);
  session_->storeTrackData(source, static_cast<int64_t>(ogg.size()));
  // firstTrack() closes the running converter before it scans the directory, so the header is in
  // place while the session is still open.
  EXPECT_EQ(session_->firstTrack(), dir_ + "/track001.wav");
  EXPECT_NEAR(seconds(dir_ + "/track001.wav"), 1.5, 0.03);
}

TEST_F(SessionAudioTest, LinkedCdWavIsLinkedOtherWavIsConverted) {
  session_->linkTrack(src("cd.wav"), "wav");
  // Mono at 22050 Hz fails isCdQualityWav(), so this track is converted; starting track003
  // finishes it, and the reset finishes track003.
  session_->linkTrack(src("mono22.wav"), "wav");
  session_->linkTrack(src("cd.mp3"), "mp3");
  session_.reset();
  // readlink() adds no terminator; the zeroed buffer, offered one byte short, supplies it.
  char target[4096] = {};
  ASSERT_GT(::readlink((dir_ + "/track001.wav").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), src("cd.wav"));
  for (const char* track : {"track002.wav", "track003.wav"}) {
    SCOPED_TRACE(track);
    struct stat st;
    // lstat, because stat would follow a link and report the regular file behind it.
    ASSERT_EQ(::lstat((dir_ + "/" + track).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NEAR(seconds(dir_ + "/" + track), 1.5, 0.03);
  }
}

// Each track's tags are read as it is finished, whether it was uploaded in
// pieces, linked as it is or linked and converted; a set value wins, and
// the session's file keeps them for a later connection.
TEST_F(SessionAudioTest, TagsOfEveryKindOfTrackBecomeItsCdText) {
  run({"/usr/bin/lame", "--quiet", "--tt", "Uploaded", "--ta", "Artist", "--tl", "Album", src("cd.wav"),
       src("tagged.mp3")});
  run({"/usr/bin/oggenc", "-Q", "-t", "Linked Ogg", "-a", "Artist", src("mono22.wav"), "-o",
       src("tagged.ogg")});
  // A CD-format WAV (linked as it is) with an INFO list after its data.
  std::string wav = readFile(src("cd.wav"));
  const std::string info = std::string("INFO") + "INAM" + std::string("\x08\0\0\0", 4) + "Linked!" + '\0';
  wav += "LIST" + std::string(1, static_cast<char>(info.size())) + std::string(3, '\0') + info;
  const uint32_t riff = static_cast<uint32_t>(wav.size() - 8);
  for (int i = 0; i < 4; ++i) wav[4 + static_cast<size_t>(i)] = static_cast<char>(riff >> (8 * i) & 0xFF);
  testing::writeFile(src("info.wav"), wav);

  const std::string mp3 = readFile(src("tagged.mp3"));
  StringByteSource source(mp3, 700);
  session_->createTrack("mp3", false);
  session_->storeTrackData(source, 1000);
  session_->storeTrackData(source, static_cast<int64_t>(mp3.size() - 1000));
  session_->linkTrack(src("info.wav"), "wav");
  session_->linkTrack(src("tagged.ogg"), "ogg");
  session_->setCdText(SessionCdText::Field::kTrackPerformer, 3, "Set");
  ASSERT_TRUE(session_->firstTrack());  // finishes the Ogg track
  char target[4096] = {};
  ASSERT_GT(::readlink((dir_ + "/track002.wav").c_str(), target, sizeof target - 1), 0);  // linked as it is

  CdText text = session_->cdText();
  ASSERT_EQ(text.tracks.size(), 3u);
  EXPECT_EQ(text.tracks[0].title, "Uploaded");
  EXPECT_EQ(text.tracks[1].title, "Linked!");
  EXPECT_EQ(text.tracks[2].title, "Linked Ogg");
  EXPECT_EQ(text.tracks[2].performer, "Set");
  EXPECT_EQ(text.albumTitle, "Album");
  session_.reset();
  session_ = open(2, "u", "disc", false);
  EXPECT_EQ(session_->cdText().tracks[1].title, "Linked!");
}

TEST_F(SessionAudioTest, ConvertedTrackBeyondTheSessionLimitIsRefusedInStep) {
  // 20 s of 22050 Hz mono is 860 KiB; as CD audio it is 3.4 MiB.
  config_.maxMBytesPerSession = 1;
  std::string wav = readFile(src("long22.wav"));
  StringByteSource source(wav + "NEXT", 5000);
  session_->createTrack("wav", false);
  try {
    session_->storeTrackData(source, static_cast<int64_t>(wav.size()));
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "session to big");
  }
  // The rest of the refused upload was still consumed, so a following command would be read from
  // its first byte.
  EXPECT_EQ(source.rest(), "NEXT");
  session_.reset();
  // What was stored is a valid track, shorter than the source.
  double s = seconds(dir_ + "/track001.wav");
  EXPECT_GT(s, 0);
  // The limit of 1024 KiB is reached after about 5.9 s of CD audio (1048576 / 176400).
  EXPECT_LT(s, 20);
}

}  // namespace
}  // namespace kelvane
