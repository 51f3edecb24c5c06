/*
 * Tests the WAV, MP3 and Ogg Vorbis header readers, the playing-time division and the suffix built
 * on both. Small builders at the top assemble headers byte by byte, and table-driven tests feed
 * them to the readers through string streams. A case with a non-empty error text expects that
 * exact exception message; the others compare the fields that were read. The last two tests go
 * through real paths, and the final one runs sox, lame and oggenc, so it needs those programs at
 * the paths it names.
 */
#include "store/AudioHeaders.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/Exception.h"
#include "testing/Daemon.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

// Low byte first: 44100 is 0xAC44 and becomes 44 AC. The wider builders stack on this one, so all
// of them share its byte order.
std::string le16(int v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string le64(uint64_t v) { return le32(uint32_t(v)) + le32(uint32_t(v >> 32)); }

// Gives exactly 44 bytes, the least the reader accepts. riff must hold at least four characters,
// since four are copied from it. The size field is dataSize + 36 because it counts everything
// after the first eight bytes.
std::string wavHeader(const char* riff, int format, int channels, int rate, int bits, uint32_t dataSize) {
  // For 2 channels of 16 bits this is 4 bytes per sample frame, so 44100 Hz gives a byte rate of
  // 176400.
  int align = channels * bits / 8;
  return std::string(riff, 4) + le32(dataSize + 36) + "WAVEfmt " + le32(16) + le16(format) + le16(channels) +
         le32(rate) + le32(rate * align) + le16(align) + le16(bits) + "data" + le32(dataSize);
}

// The start of an Ogg page as far as the reader looks at it.
std::string oggPage(int type, uint64_t granule) {
  // The explicit length 5 keeps the zero version byte, which is part of the pattern searched for;
  // without it the string would end after "OggS". A page is 14 bytes: 5, the type, and 8 for the
  // granule position.
  return std::string("OggS\0", 5) + char(type) + le64(granule);
}

std::string identification(uint32_t version, int channels, uint32_t rate) {
  // 16 bytes: the packet type and "vorbis" take 7, the version 4, the channels 1 and the rate 4.
  // The truncation cases cut by these offsets: 9 bytes leave half the version, 13 leave one byte
  // of the rate.
  return "\x01vorbis" + le32(version) + char(channels) + le32(rate);
}

// Info can't be deduced and is named by the caller. A read that doesn't throw yields an empty
// text, which fails a case that expects an error; exceptions of other types pass through to the
// test framework.
template <typename Info, typename Read>
std::string errorOf(Read read) {
  try {
    Info info;
    read(info);
  } catch (const Exception& e) {
    return e.message();
  }
  return "";
}

// The "not WAVE" case swaps only the first 12 bytes, so its length stays 44 and the form type
// alone causes the rejection.
TEST(AudioHeadersTest, WavHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
    int channels = 0, rate = 0, byteRate = 0, blockAlign = 0;
    uint32_t dataSize = 0;
  } cases[] = {
      {"cd quality", wavHeader("RIFF", 1, 2, 44100, 16, 176400 * 3), "", 2, 44100, 176400, 4, 176400 * 3},
      {"mono 8 bit", wavHeader("RIFF", 1, 1, 8000, 8, 1000) + "trailing", "", 1, 8000, 8000, 1, 1000},
      {"43 bytes", wavHeader("RIFF", 1, 2, 44100, 16, 0).substr(0, 43), "is not a WAV"},
      {"RIFX", wavHeader("RIFX", 1, 2, 44100, 16, 0), "is not a WAV"},
      {"not WAVE", "RIFF" + le32(36) + "AVI " + wavHeader("RIFF", 1, 2, 44100, 16, 0).substr(12),
       "is not a WAV"},
      {"floating point", wavHeader("RIFF", 3, 2, 44100, 32, 0), "has an invalid format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.bytes);
    WavInfo info;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf<WavInfo>([&](WavInfo& i) { readWavHeader(i, in); }), c.error);
      continue;
    }
    readWavHeader(info, in);
    EXPECT_EQ(info.format, 1);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.sampleRate, c.rate);
    EXPECT_EQ(info.byteRate, c.byteRate);
    EXPECT_EQ(info.blockAlign, c.blockAlign);
    EXPECT_EQ(info.dataSize, c.dataSize);
  }
}

// The s suffix keeps zero bytes inside the literals. In FF FB 90 64, FB means MPEG-1 Layer III,
// the high half of 90 is index 9 (128 kbit/s), its rate code 0 is 44100 Hz, and the top bits of 64
// aren't both set, so there are 2 channels.
TEST(AudioHeadersTest, Mp3FrameScan) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
    int version = 0, layer = 0, bitrate = 0, rate = 0, channels = 0;
  } cases[] = {
      {"MPEG-1 Layer III 128k", "\xFF\xFB\x90\x64"s, "", 1, 3, 128, 44100, 2},
      {"tag before the first frame", "ID3\x03\0\0\0\0\0\x10 some tag \xFF\x00\xFF\xE0 text \xFF\xF3\x40\xC4"s,
       "", 2, 3, 32, 22050, 1},
      {"bitrate index 15 is passed over", "\xFF\xFB\xF0\x00\xFF\xFA\x54\x00"s, "", 1, 3, 64, 48000, 2},
      {"free format counts 1 kbit/s", "\xFF\xFD\x08\x00"s, "", 1, 2, 1, 32000, 2},
      {"MPEG-2 Layer I", "\xFF\xF7\xE4\xC0"s, "", 2, 1, 256, 24000, 1},
      {"MPEG-2 Layer II", "\xFF\xF5\x58\x00"s, "", 2, 2, 40, 16000, 2},
      {"reserved sample rate", "\xFF\xFF\x1C\x00"s, "", 1, 1, 32, -1, 2},
      {"reserved layer", "\xFF\xF9\x90\x00"s, "", 1, 0, 0, 44100, 2},
      {"only zero bytes", std::string(4096, '\0'), "is not a MP3"},
      {"empty file", "", "is not a MP3"},
      {"sync without the rest", "\xFF\xFB"s, "is not a MP3"},
      {"MPEG 2.5 is not recognised", "\xFF\xE3\x40\xC4"s, "is not a MP3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.bytes);
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf<Mp3Info>([&](Mp3Info& i) { readMp3Header(i, in, 0); }), c.error);
      continue;
    }
    Mp3Info info;
    // The size is far larger than the stream, which shows that it is stored as passed and not
    // measured.
    readMp3Header(info, in, 160000);
    EXPECT_EQ(info.mpegVersion, c.version);
    EXPECT_EQ(info.layer, c.layer);
    EXPECT_EQ(info.bitrate, c.bitrate);
    EXPECT_EQ(info.byteRate, c.bitrate * 125);
    EXPECT_EQ(info.sampleRate, c.rate);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.fileSize, 160000);
  }
}

// The 20000 filler bytes exceed the 16384-byte tail, so a page before them goes unseen. In
// "vvorbis" the second v restarts the match, making the byte before it a v instead of packet type
// 1. The page cut to 9 bytes has only 3 of its 8 granule bytes, so the earlier 300 stands.
TEST(AudioHeadersTest, VorbisHeaders) {
  std::string filler(20000, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
    int64_t totalSamples = 0;
  } cases[] = {
      {"short file: last page flagged last",
       oggPage(2, 0) + identification(0, 2, 44100) + oggPage(0, 0) + "data" + oggPage(0, 4096) + "data" +
           oggPage(4, 88200) + "data",
       "", 88200},
      {"a page right after an O byte is found",
       oggPage(2, 0) + identification(0, 2, 44100) + "dataO" + oggPage(4, 1234), "", 1234},
      {"pages without first/last flag do not count",
       oggPage(2, 0) + identification(0, 2, 44100) + oggPage(4, 500) + oggPage(0, 900), "", 500},
      {"only the last 16 KiB are scanned",
       oggPage(2, 0) + identification(0, 2, 44100) + oggPage(4, 111) + filler + oggPage(4, 777) + "tail", "",
       777},
      {"no flagged page in the tail", oggPage(2, 0) + identification(0, 2, 44100) + oggPage(4, 111) + filler,
       "", 0},
      {"truncated page header ends the scan",
       identification(0, 2, 44100) + oggPage(4, 300) + oggPage(4, 999).substr(0, 9), "", 300},
      {"vorbis not after packet type 1 is passed over",
       "\x02vorbis" + std::string("vorbis") + identification(0, 2, 44100) + oggPage(4, 42), "", 42},
      {"vvorbis does not match", "\x01vvorbis" + le32(0) + "\x02" + le32(44100),
       "no Vorbis identification header"},
      {"unknown version", identification(1, 2, 44100), "unknown vorbis_version 1"},
      {"file ends inside the sample rate", identification(0, 2, 44100).substr(0, 13),
       "Unexpected end of input stream"},
      {"file ends inside the version", identification(0, 2, 44100).substr(0, 9),
       "Unexpected end of input stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.bytes);
    // Must be the real length, as the reader seeks to 16384 bytes before it.
    int64_t size = static_cast<int64_t>(c.bytes.size());
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf<VorbisInfo>([&](VorbisInfo& i) { readVorbisHeader(i, in, size); }), c.error);
      continue;
    }
    VorbisInfo info;
    readVorbisHeader(info, in, size);
    EXPECT_EQ(info.vorbisVersion, 0u);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sampleRate, 44100);
    EXPECT_EQ(info.fileSize, size);
    EXPECT_EQ(info.totalSamples, c.totalSamples);
  }
}

TEST(AudioHeadersTest, PlayingSecondsWithoutDivisorIsZero) {
  WavInfo wav;
  wav.dataSize = 1000;
  EXPECT_EQ(playingSeconds(wav), 0);
  wav.byteRate = -4;
  EXPECT_EQ(playingSeconds(wav), 0);
  // 1000 / 300 is cut down to 3, not rounded.
  wav.byteRate = 300;
  EXPECT_EQ(playingSeconds(wav), 3);
  Mp3Info mp3;
  mp3.fileSize = 1000;
  EXPECT_EQ(playingSeconds(mp3), 0);
  VorbisInfo ogg;
  ogg.totalSamples = 1000;
  ogg.sampleRate = -1;
  EXPECT_EQ(playingSeconds(ogg), 0);
}

TEST(AudioHeadersTest, MissingFileCannotBeOpened) {
  testing::TempDir dir;
  std::string path = dir.file("absent");
  EXPECT_EQ(errorOf<WavInfo>([&](WavInfo& i) { readWavHeader(i, path); }), "Cannot open " + path);
  EXPECT_EQ(errorOf<Mp3Info>([&](Mp3Info& i) { readMp3Header(i, path); }), "Cannot open " + path);
  EXPECT_EQ(errorOf<VorbisInfo>([&](VorbisInfo& i) { readVorbisHeader(i, path); }), "Cannot open " + path);
}

// Files made by the real encoders: the suffix "list" shows for each.
TEST(AudioHeadersTest, ListSuffixOfEncodedFiles) {
  testing::TempDir dir;
  std::string out;
  // ASSERT_EQ returns from the lambda only: a failed command marks the test as failed, but the
  // lines after it still run.
  auto run = [&](std::vector<std::string> argv) { ASSERT_EQ(testing::runCommand(argv, &out), 0) << out; };
  run({"/usr/bin/sox", "-n", "-r", "22050", "-c", "1", "-b", "16", dir.file("mono.wav"), "synth", "7.5",
       "sine", "440"});
  run({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", dir.file("cd.WAV"), "synth", "3", "sine",
       "440"});
  // The encoders read the WAV files made above, so the order of these commands matters.
  run({"/usr/bin/lame", "--quiet", "-b", "128", dir.file("cd.WAV"), dir.file("cd.mp3")});
  run({"/usr/bin/oggenc", "-Q", dir.file("mono.wav"), "-o", dir.file("mono.OGG")});
  // With no 0xFF byte there is no frame sync; the reader throws and the suffix comes out empty.
  testing::writeFile(dir.file("broken.mp3"), std::string(100, '\0'));
  testing::writeFile(dir.file("notes.txt"), "RIFF");

  // Whole seconds only: mono.wav has 330750 data bytes at 44100 bytes per second, 7.5 cut to 7.
  // For the MP3 the whole file size is divided by 16000.
  struct Case {
    const char* name;
    std::string suffix;
  } cases[] = {
      {"mono.wav", " WAV 7"}, {"cd.WAV", " WAV 3"}, {"cd.mp3", " MP3 3"},
      {"mono.OGG", " OGG 7"}, {"broken.mp3", ""},   {"notes.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audioListSuffix(c.name, dir.file(c.name)), c.suffix);
  }

  // The Ogg length is exact: 7.5 s at 22050 Hz.
  VorbisInfo ogg;
  readVorbisHeader(ogg, dir.file("mono.OGG"));
  EXPECT_EQ(ogg.channels, 1);
  EXPECT_EQ(ogg.sampleRate, 22050);
  EXPECT_EQ(ogg.totalSamples, 165375);
}

}  // namespace
}  // namespace kelvane
