// Audio tracks uploaded and linked through a running daemon, converted by
// the real sox, mpg123 and ogg123 from sources made at test time.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

// Makes one short tone in several formats once for the whole suite, sends it to a daemon started
// afresh for each test, then reads the session directory in the spool to see what became of it.
// Replies show whether the protocol stayed in step, and the header and length of each WAV show
// whether conversion worked. Tracks are measured after closeSession or a burn, since an open track
// can still take a further part. The last test follows the audio onto a simulated disc and
// compares it with the spool.
uint32_t le32At(const std::string& s, size_t at) {
  // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over the
  // higher bytes. The bytes 44 AC 00 00 give 0x44 + 0xAC * 256 = 44100.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}
uint16_t le16At(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1])
                                                                       << 8);
}

// Seconds of CD audio in a finished track whose header matches the file;
// -1 (with a test failure) when it is not one.
double cdTrackSeconds(const std::string& path) {
  std::string file = readFile(path);
  // The checks below read fixed offsets up to byte 43, so anything shorter than the 44-byte header
  // has to leave here.
  if (file.size() < 44) {
    ADD_FAILURE() << path << " has " << file.size() << " bytes";
    return -1;
  }
  // The RIFF size field leaves out its own first 8 bytes, so it must be the data plus 36, while
  // the data chunk's field at 40 must be exactly n.
  uint32_t n = static_cast<uint32_t>(file.size() - 44);
  // The fields have to agree with each other: 2 channels of 16 bits make 4 bytes a frame, 44100
  // frames make 176400 bytes a second, and the data must end on a whole frame.
  bool ok = file.compare(0, 4, "RIFF") == 0 && le32At(file, 4) == n + 36 &&
            file.compare(8, 8, "WAVEfmt ") == 0 && le16At(file, 20) == 1 && le16At(file, 22) == 2 &&
            le32At(file, 24) == 44100 && le32At(file, 28) == 176400 && le16At(file, 32) == 4 &&
            le16At(file, 34) == 16 && file.compare(36, 4, "data") == 0 && le32At(file, 40) == n && n % 4 == 0;
  if (!ok) {
    ADD_FAILURE() << path << " is not a CD-format track of " << n << " data bytes";
    return -1;
  }
  // 2.6 s of tone is 458640 data bytes. The floating-point divisor keeps the fraction.
  return n / 176400.0;
}

class AudioTracksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    src_ = new TempDir;
    // 2.6 s of a tone in the formats clients send.
    sox({"-r", "44100", "-c", "2", "-b", "16"}, "cd.wav");
    sox({"-r", "22050", "-c", "1", "-b", "16"}, "mono22.wav");
    // lame and oggenc read the WAV files, so both sox calls have to come first.
    run({"/usr/bin/lame", "--quiet", src("cd.wav"), src("cd.mp3")});
    // 64 kbit/s leaves room in the first frame for the encoder-delay tag.
    run({"/usr/bin/lame", "--quiet", "-b", "64", src("mono22.wav"), src("mono22.mp3")});
    run({"/usr/bin/oggenc", "-Q", src("mono22.wav"), "-o", src("mono22.ogg")});
  }
  static void TearDownTestSuite() {
    delete src_;
    src_ = nullptr;
  }
  static std::string src(const std::string& name) { return src_->file(name); }
  static void run(const std::vector<std::string>& argv) {
    std::string out;
    // A failed ASSERT leaves only this function; the caller goes on with its next step. The tool's
    // output is shown with the failure.
    ASSERT_EQ(runCommand(argv, &out), 0) << out;
  }
  static void sox(const std::vector<std::string>& format, const std::string& name) {
    // With -n sox has no input file, so the format options in front of the output name describe
    // the output, and the synth effect has to come after that name.
    std::vector<std::string> argv = {"/usr/bin/sox", "-n"};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.push_back(src(name));
    for (const char* a : {"synth", "2.6", "sine", "440"}) argv.push_back(a);
    run(argv);
  }

  // The one session directory in the spool.
  std::string sessionDir() {
    // Gives the first entry that holds a Kelvane.info, or an empty string when there is none or
    // the spool cannot be opened. Directory order is arbitrary, so a test using this may have only
    // one session in the spool.
    std::string spool = daemon_.spoolDir();
    DIR* dir = ::opendir(spool.c_str());
    std::string found;
    while (dir && !found.size()) {
      struct dirent* e = ::readdir(dir);
      if (!e) break;
      std::string path = spool + "/" + e->d_name;
      struct stat st;
      if (e->d_name[0] != '.' && ::stat((path + "/Kelvane.info").c_str(), &st) == 0) found = path;
    }
    if (dir) ::closedir(dir);
    return found;
  }

  // "putTrack kind size" with the bytes; the final reply line.
  std::string putTrack(const std::string& kind, const std::string& bytes) {
    // The data follows the newline directly, and its length is taken from the same string, so the
    // announced size is exact.
    client_.sendRaw("putTrack " + kind + " " + std::to_string(bytes.size()) + "\n" + bytes);
    return client_.readReply().back();
  }

  TempDir work_;
  Daemon daemon_;
  // Members are built in the order declared: the port exists only once daemon_ does, so client_
  // must stay below it. Destruction runs the other way and drops the connection first.
  ProtocolClient client_{daemon_.port()};
  static TempDir* src_;
};

TempDir* AudioTracksTest::src_ = nullptr;

TEST_F(AudioTracksTest, UploadsOfEveryKindBecomeCdTracksOfTheirLength) {
  ASSERT_EQ(client_.final("newSession audio"), "OK ");
  std::string cdMp3 = readFile(src("cd.mp3"));
  struct Upload {
    const char* kind;
    std::string bytes;
  } uploads[] = {
      {"wav", readFile(src("mono22.wav"))},
      {"wav", readFile(src("cd.wav"))},
      {"mp3", readFile(src("mono22.mp3"))},
      {"ogg", readFile(src("mono22.ogg"))},
      // One track in two parts.
      {"mp3", cdMp3.substr(0, 10001)},
      {"continue", cdMp3.substr(10001)},
  };
  for (const Upload& u : uploads) {
    SCOPED_TRACE(u.kind);
    ASSERT_FALSE(u.bytes.empty());
    // The first part of a split track already gets this reply, before the track is complete.
    EXPECT_EQ(putTrack(u.kind, u.bytes), "OK file stored");
  }
  ASSERT_EQ(client_.final("closeSession"), "OK ");
  std::string dir = sessionDir();
  ASSERT_FALSE(dir.empty());
  for (const char* track : {"track001.wav", "track002.wav", "track003.wav", "track004.wav", "track005.wav"}) {
    SCOPED_TRACE(track);
    // The tolerance of 0.03 s is 5292 bytes, so a track with a lost or doubled part would fall
    // outside it.
    EXPECT_NEAR(cdTrackSeconds(dir + "/" + track), 2.6, 0.03);
  }
  struct stat st;
  // Six uploads make five tracks, because "continue" adds to the fifth.
  EXPECT_NE(::stat((dir + "/track006.wav").c_str(), &st), 0);
}

// Bytes that are no audio of the kind are refused at once with the text a
// failing decoder always gave, a short text too (it once went through as a
// silent track of no length); the protocol stays in step.
TEST_F(AudioTracksTest, WhatIsNoAudioIsRefusedHoweverShort) {
  ASSERT_EQ(client_.final("newSession audio"), "OK ");
  const struct {
    const char* kind;
    std::string bytes;
  } cases[] = {{"wav", "Pictures of the trip.\n"},
               {"ogg", "Pictures of the trip.\n"},
               {"wav", std::string(5000, '\x7f')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.bytes.size()));
    EXPECT_EQ(putTrack(c.kind, c.bytes), "ERR unexpected end of converter");
    // If bytes of the refused upload were left in the stream, they would be taken as a command and
    // this reply would not be a plain OK.
    EXPECT_EQ(client_.final("noop"), "OK ");
  }
}

TEST_F(AudioTracksTest, FailedUploadsKeepTheProtocolInStep) {
  ASSERT_EQ(client_.final("newSession audio"), "OK ");
  // sox stops at once on what is not a WAV; the rest of the upload is skipped.
  EXPECT_EQ(putTrack("wav", std::string(400000, 'x')), "ERR unexpected end of converter");
  // A continuation of the failed track is refused too, and its 1000 bytes are consumed like the
  // first upload's.
  EXPECT_EQ(putTrack("continue", std::string(1000, 'x')), "ERR unexpected end of converter");
  EXPECT_EQ(putTrack("wav", readFile(src("mono22.wav"))), "OK file stored");
  EXPECT_EQ(client_.final("noop"), "OK ");
  ASSERT_EQ(client_.final("closeSession"), "OK ");
  std::string dir = sessionDir();
  // The refused upload keeps its number, so the good WAV is the second track.
  EXPECT_NEAR(cdTrackSeconds(dir + "/track002.wav"), 2.6, 0.03);
}

TEST_F(AudioTracksTest, DriveWorkBetweenThePartsOfATrackLeavesItWhole) {
  ASSERT_EQ(client_.final("newSession audio"), "OK ");
  std::string mp3 = readFile(src("cd.mp3"));
  size_t half = mp3.size() / 2;
  ASSERT_EQ(putTrack("mp3", mp3.substr(0, half)), "OK file stored");
  // A blank looks at the drive (and is given up if it has to wait for a
  // disc); the track being converted is no concern of it.
  client_.sendLine("blank fast");
  std::optional<std::string> line;
  do {
    line = client_.readLine(std::chrono::seconds(60));
    ASSERT_TRUE(line);
    // Waiting for a disc would hold up the loop; a command sent meanwhile cancels the reservation,
    // and the blank then ends with the error tested below.
    if (*line == "HINT writer reserved") client_.sendLine("noop");
  } while (!ProtocolClient::isFinal(*line));
  if (*line == "ERR reservation cancelled") {
    // The noop that cancelled the wait has a reply of its own. Left unread, it would be taken for
    // the reply to the next putTrack.
    EXPECT_EQ(client_.readReply().back(), "OK ");
  }
  EXPECT_EQ(putTrack("continue", mp3.substr(half)), "OK file stored");
  ASSERT_EQ(client_.final("closeSession"), "OK ");
  EXPECT_NEAR(cdTrackSeconds(sessionDir() + "/track001.wav"), 2.6, 0.1);
}

TEST_F(AudioTracksTest, UploadCutShortByTheClientFails) {
  ASSERT_EQ(client_.final("newSession audio"), "OK ");
  std::string mp3 = readFile(src("cd.mp3"));
  client_.sendRaw("putTrack mp3 " + std::to_string(mp3.size() + 5000) + "\n" + mp3);
  // Only the sending side is closed: the daemon sees the end of input 5000 bytes early, and its
  // error can still be read.
  ASSERT_EQ(::shutdown(client_.fd(), SHUT_WR), 0);
  EXPECT_EQ(client_.readReply().back(), "ERR unexpected end of inStream");
}

TEST_F(AudioTracksTest, LinkedCdWavIsLinkedOtherAudioIsConverted) {
  std::string exportDir = daemon_.exportDir();
  for (const char* name : {"cd.wav", "mono22.wav", "mono22.mp3", "mono22.ogg"}) {
    writeFile(exportDir + "/" + name, readFile(src(name)));
  }
  ASSERT_EQ(client_.final("newSession audio"), "OK ");
  for (const char* line : {"linkTrack cd.wav wav", "linkTrack mono22.wav wav", "linkTrack mono22.mp3 mp3",
                           "linkTrack mono22.ogg ogg"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(client_.final(line), "OK track linked");
  }
  ASSERT_EQ(client_.final("closeSession"), "OK ");
  std::string dir = sessionDir();
  char target[4096] = {};
  // readlink writes no terminating zero. The buffer starts zeroed and its last byte is held back,
  // so target is a proper string.
  ASSERT_GT(::readlink((dir + "/track001.wav").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), exportDir + "/cd.wav");
  for (const char* track : {"track002.wav", "track003.wav", "track004.wav"}) {
    SCOPED_TRACE(track);
    struct stat st;
    // lstat is needed here, as stat would follow a link and report a regular file for a linked
    // track too.
    ASSERT_EQ(::lstat((dir + "/" + track).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NEAR(cdTrackSeconds(dir + "/" + track), 2.6, 0.03);
  }
}

TEST_F(AudioTracksTest, ListShowsPlayingTimes) {
  std::string exportDir = daemon_.exportDir();
  ::mkdir((exportDir + "/music").c_str(), 0700);
  for (const char* name : {"cd.wav", "mono22.mp3", "mono22.ogg"}) {
    writeFile(exportDir + "/music/" + name, readFile(src(name)));
  }
  writeFile(exportDir + "/music/empty.WAV", "");
  std::vector<std::string> reply = client_.command("list music");
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.back(), "OK list done");
  auto has = [&](const std::string& line) {
    return std::find(reply.begin(), reply.end(), line) != reply.end();
  };
  auto size = [&](const char* name) { return std::to_string(readFile(exportDir + "/music/" + name).size()); };
  // The last field is the playing time in whole seconds, with the fraction dropped: 2.6 s shows as
  // 2.
  EXPECT_TRUE(has("HINT f " + size("cd.wav") + " cd.wav WAV 2")) << ::testing::PrintToString(reply);
  EXPECT_TRUE(has("HINT f " + size("mono22.mp3") + " mono22.mp3 MP3 2"));
  EXPECT_TRUE(has("HINT f " + size("mono22.ogg") + " mono22.ogg OGG 2"));
  // A file without content is listed with neither type nor time, whatever its extension.
  EXPECT_TRUE(has("HINT f 0 empty.WAV"));
}

// The simulated drives of a daemon instance, driven by kelvane-vdrive.
std::string vdrive(const Daemon& daemon, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {std::string(KELVANE_BINARY_DIR) + "/kelvane-vdrive", "--dir",
                                   daemon.vdriveDir()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  // ASSERT cannot be used in a function that returns a value, so a failing command is recorded and
  // its output returned all the same.
  EXPECT_EQ(runCommand(argv, &out), 0) << out;
  return out;
}

// The serial number of the last disc taken out of drive 0.
std::string lastRemovedDisc(const Daemon& daemon) {
  std::istringstream lines(vdrive(daemon, {"list"}));
  long last = 0;
  // The first "drive " line raises this to 0, so the lines of later drives are passed over.
  int drive = -1;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("drive ", 0) == 0) ++drive;
    if (drive != 0 || line.rfind("  removed:", 0) != 0) continue;
    // The prefix is 10 characters long. From "  removed: 3 7" the words 3 and 7 are read, and the
    // highest serial counts as the last; with no disc removed the result is "0".
    std::istringstream words(line.substr(10));
    for (long serial; words >> serial;) last = std::max(last, serial);
  }
  return std::to_string(last);
}

TEST_F(AudioTracksTest, AudioSessionIsBurnedTrackByTrack) {
  vdrive(daemon_, {"speed", "fast"});
  vdrive(daemon_, {"autofeed", "cd-r", "--delay", "0"});
  ASSERT_EQ(client_.final("newSession audio"), "OK ");
  ASSERT_EQ(putTrack("wav", readFile(src("mono22.wav"))), "OK file stored");
  ASSERT_EQ(putTrack("mp3", readFile(src("cd.mp3"))), "OK file stored");
  ASSERT_EQ(putTrack("ogg", readFile(src("mono22.ogg"))), "OK file stored");
  client_.final("setDAO");
  // The session is still open here, and the burn itself has to finish the ogg track before writing
  // it.
  std::vector<std::string> reply = client_.command("burnSession", std::chrono::seconds(120));
  ASSERT_EQ(reply.back(), "OK cdrecord success") << ::testing::PrintToString(reply);

  // Every track, finished by the burn, went to the disc in order.
  std::string dir = sessionDir();
  std::string discDir = work_.file("disc");
  // The burned disc has already left the drive, so it is exported by its serial number.
  vdrive(daemon_, {"export", "0", discDir, "--removed", lastRemovedDisc(daemon_)});
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    std::string track = readFile(dir + "/track00" + std::to_string(i) + ".wav");
    std::string burned = readFile(discDir + "/track0" + std::to_string(i) + ".wav");
    EXPECT_NEAR(cdTrackSeconds(dir + "/track00" + std::to_string(i) + ".wav"), 2.6, 0.03);
    ASSERT_GE(burned.size(), track.size());
    // Both 44-byte headers are skipped and only the track's own length is compared, as padding may
    // make the burned copy longer. Comparing inside EXPECT_TRUE keeps the audio bytes out of a
    // failure message.
    EXPECT_TRUE(burned.compare(44, track.size() - 44, track, 44) == 0) << "audio differs";
  }
  struct stat st;
  EXPECT_NE(::stat((discDir + "/track04.wav").c_str(), &st), 0);
  // Audio is written padded and, as asked, disc-at-once.
  std::string log = daemon_.output();
  EXPECT_NE(log.find("<-pad>"), std::string::npos);
  EXPECT_NE(log.find("<-dao>"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::testing
