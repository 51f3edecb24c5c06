/*
 * Checks the tag readers and the capture on files built in memory. The helpers assemble ID3, Ogg
 * and WAV bytes from given fields, and the case tables pair such bytes with the tags expected from
 * AudioTags::read, which gets them as head and tail alike. The damaged cases patch or cut valid
 * files or use plain filler. The last test streams a file through AudioTagCapture in pieces of
 * several sizes, then reads the tags from what it kept.
 */
#include "store/AudioTags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/AudioTagCapture.h"
#include "testing/StringByteSource.h"

namespace kelvane {
namespace {

std::string be32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 8 & 0xFF),
          static_cast<char>(n & 0xFF)};
}

// 44100 is 0xAC44 and gives 44 AC 00 00.
std::string le32(uint32_t n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF), static_cast<char>(n >> 16 & 0xFF),
          static_cast<char>(n >> 24)};
}

// Seven bits per byte: 257 gives 00 00 02 01. Bits from 2^28 up would be lost.
std::string syncsafe(uint32_t n) {
  return {static_cast<char>(n >> 21 & 0x7F), static_cast<char>(n >> 14 & 0x7F),
          static_cast<char>(n >> 7 & 0x7F), static_cast<char>(n & 0x7F)};
}

/// An ID3v2 tag of version 3 or 4 holding frames (id, data with its
/// encoding byte), then some audio.
std::string id3v2(int version, const std::vector<std::pair<std::string, std::string>>& frames,
                  int flags = 0) {
  std::string body;
  // A frame is its id, a 4-byte size, two zero flag bytes and the data; the version changes just
  // how the size is coded.
  for (const auto& [id, data] : frames)
    body += id +
            (version == 4 ? syncsafe(static_cast<uint32_t>(data.size()))
                          : be32(static_cast<uint32_t>(data.size()))) +
            std::string(2, '\0') + data;
  body += std::string(16, '\0');  // padding
  // The tag size counts frames and padding but not the 10-byte header.
  return "ID3" + std::string(1, static_cast<char>(version)) + std::string(1, '\0') +
         std::string(1, static_cast<char>(flags)) + syncsafe(static_cast<uint32_t>(body.size())) + body +
         "\xFF\xFB\x90\x64" + std::string(400, '\0');
}

// resize pads or cuts to 30 bytes, so the tag comes to 3 + 90 + 4 + 30 + 1 = 128 bytes, the length
// readID3v1 counts back from the end.
std::string id3v1(const std::string& title, const std::string& artist, const std::string& album) {
  auto field = [](std::string s) {
    s.resize(30, '\0');
    return s;
  };
  return "TAG" + field(title) + field(artist) + field(album) + "2027" + field("") + "\x0C";
}

/// An Ogg page of one stream holding the packets (each ended in the segment
/// table by a segment shorter than 255 bytes).
std::string oggPage(const std::vector<std::string>& packets, uint32_t serial = 7) {
  std::string table, data;
  for (const std::string& p : packets) {
    size_t n = p.size();
    // 300 bytes give FF 2D, and 510 give FF FF 00: the last entry must be below 255 even if it is
    // 0, or the packet would run on.
    for (; n >= 255; n -= 255) table += '\xFF';
    table += static_cast<char>(n);
    data += p;
  }
  // The segment count is one byte, so a page can hold at most 255 segments. Sequence and CRC can
  // stay zero because the reader does not look at them.
  return "OggS" + std::string(1, '\0') + std::string(1, '\x02') + std::string(8, '\0') + le32(serial) +
         le32(0) + le32(0) + std::string(1, static_cast<char>(table.size())) + table + data;
}

std::string vorbisComments(const std::vector<std::string>& comments) {
  std::string p = "\x03vorbis" + le32(6) + "vendor" + le32(static_cast<uint32_t>(comments.size()));
  for (const std::string& c : comments) p += le32(static_cast<uint32_t>(c.size())) + c;
  // The last byte lies after the counted comments, so the reader leaves it alone.
  return p + "\x01";
}

std::string oggFile(const std::vector<std::string>& comments) {
  // The reader counts this first packet without looking inside, so zeros will do for its contents.
  std::string ident = "\x01vorbis" + std::string(23, '\0');
  return oggPage({ident}) + oggPage({vorbisComments(comments)}) + oggPage({std::string(300, 'a')});
}

std::string riffWav(const std::string& chunksBefore, const std::string& chunksAfter) {
  // The explicit lengths keep the zero bytes, at which a plain literal would end. 44100 samples of
  // 4 bytes make 176400 bytes per second.
  std::string fmt = "fmt " + le32(16) + std::string("\x01\x00\x02\x00", 4) + le32(44100) + le32(176400) +
                    std::string("\x04\x00\x10\x00", 4);
  std::string data = "data" + le32(400) + std::string(400, '\0');
  std::string body = "WAVE" + fmt + chunksBefore + data + chunksAfter;
  // The RIFF size counts "WAVE" and the chunks, but not the 8 bytes before them.
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

std::string infoList(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string info = "INFO";
  for (const auto& [id, text] : fields) {
    // The closing zero counts in the size and the pad byte does not: "Odd" takes 4 bytes and no
    // pad, "Wave" takes 5 and one pad.
    std::string value = text + '\0';
    info += id + le32(static_cast<uint32_t>(value.size())) + value;
    if (value.size() % 2) info += '\0';
  }
  return "LIST" + le32(static_cast<uint32_t>(info.size())) + info;
}

// An expected value of {} means that all four fields must stay empty.
struct TagCase {
  const char* name;
  std::string kind;
  std::string bytes;
  AudioTags expected;
};

void expectTags(const AudioTags& got, const AudioTags& expected) {
  EXPECT_EQ(got.title, expected.title);
  EXPECT_EQ(got.performer, expected.performer);
  EXPECT_EQ(got.album, expected.album);
  EXPECT_EQ(got.albumPerformer, expected.albumPerformer);
}

// Each tag format and text encoding as taggers write them.
TEST(AudioTagsTest, ReadsEachFormatAndEncoding) {
  // Encoding byte 1, the mark FF FE, "Café" in little-endian units and a closing zero unit.
  const std::string utf16le =
      std::string("\x01\xFF\xFE", 3) + std::string("C\0a\0f\0\xE9\0", 8) + std::string("\0\0", 2);
  // Encoding byte 2 and no mark, so the encoding alone makes it big-endian. The pair D83D DE00
  // must come out as one character.
  const std::string utf16be = std::string("\x02", 1) + std::string("\xD8\x3D\xDE\x00\0!", 6);  // U+1F600 "!"
  const std::vector<TagCase> cases = {
      {"ID3v2.3 Latin-1 and UTF-16",
       "mp3",
       id3v2(3, {{"TIT2", std::string("\0Caf\xE9", 5)},
                 {"TPE1", utf16le},
                 {"TALB", std::string("\0Album", 6)},
                 {"TPE2", std::string("\0Band", 5)}}),
       {"Café", "Café", "Album", "Band"}},
      {"ID3v2.4 UTF-8, the first of a list",
       "mp3",
       id3v2(4, {{"TIT2", std::string("\x03Sp\xC3\xA4t\0Second", 13)}, {"TPE1", utf16be}}),
       {"Spät", "\xF0\x9F\x98\x80!", "", ""}},
      {"ID3v2.2 frames",
       "mp3",
       [] {
         // Version 2.2 has 3-letter ids, 3-byte sizes and no frame flags, which id3v2() cannot
         // build. The size of 6 is the encoding byte plus "Older".
         std::string body = "TT2" + std::string("\0\0\x06", 3) + std::string("\0Older", 6);
         return "ID3" + std::string("\x02\0\0", 3) + syncsafe(static_cast<uint32_t>(body.size())) + body;
       }(),
       {"Older", "", "", ""}},
      {"ID3v1 fills what ID3v2 lacks",
       "mp3",
       id3v2(3, {{"TIT2", std::string("\0New", 4)}}) + id3v1("Old Title", "Old Artist", "Old Album"),
       {"New", "Old Artist", "Old Album", ""}},
      {"ID3v1 alone, Latin-1",
       "mp3",
       std::string(500, '\0') + id3v1("Ni\xF1o", "Artist", ""),
       {"Niño", "Artist", "", ""}},
      {"Vorbis comments in any case",
       "ogg",
       oggFile({"title=Ogg Song", "ARTIST=Zo\xC3\xAB", "Album=Disc", "ALBUMARTIST=Various", "TITLE=second"}),
       {"Ogg Song", "Zoë", "Disc", "Various"}},
      {"a comment header spanning pages",
       "ogg",
       [] {
         std::string ident = "\x01vorbis" + std::string(23, '\0');
         // The packet is 7 + 4 + 6 + 4 + 4 + 606 + 1 = 632 bytes, so 510 on one page leave 122 for
         // the next.
         std::string comments = vorbisComments({"TITLE=" + std::string(600, 'x')});
         // The first page ends inside the packet (a last segment of 255).
         std::string first = comments.substr(0, 510), rest = comments.substr(510);
         // Built by hand, because oggPage would close the packet with a segment of 0. Here the
         // table ends in FF, which leaves it open.
         std::string page2 = "OggS" + std::string(1, '\0') + std::string(1, '\0') + std::string(8, '\0') +
                             le32(7) + le32(1) + le32(0) + std::string("\x02\xFF\xFF", 3) + first;
         return oggPage({ident}) + page2 + oggPage({rest});
       }(),
       {std::string(600, 'x'), "", "", ""}},
      {"WAV INFO before the data",
       "wav",
       riffWav(infoList({{"INAM", "Wave"}, {"IART", "Maker"}, {"IPRD", "Set"}}), ""),
       {"Wave", "Maker", "Set", ""}},
      {"WAV INFO after the data",
       "wav",
       riffWav("", infoList({{"IART", "Odd"}, {"INAM", "Later"}})),
       {"Later", "Odd", "", ""}},
      {"a kind without tags", "iso", id3v2(3, {{"TIT2", std::string("\0x", 2)}}), {}},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectTags(AudioTags::read(c.kind, c.bytes, c.bytes), c.expected);
  }
}

// Bytes that only look like tags at first: every size in them is taken as
// a claim to check, never as a promise. None crashes, none gives a field.
TEST(AudioTagsTest, GarbageAndCutTagsGiveNothing) {
  const std::string frame = std::string("\0Title", 6);
  // Offsets patched below: 3 is the version, 5 the tag flags, 6 to 9 the tag size, 10 to 13 the
  // frame id, 14 to 17 the frame size and 18 to 19 the frame flags.
  const std::string tag = id3v2(3, {{"TIT2", frame}});
  const std::string ogg = oggFile({"TITLE=Song"});
  const std::string wav = riffWav(infoList({{"INAM", "Wave"}}), "");
  const std::vector<TagCase> cases = {
      {"nothing", "mp3", "", {}},
      {"ID3 header only", "mp3", tag.substr(0, 10), {}},
      {"ID3 cut inside the frame", "mp3", tag.substr(0, 10 + 10 + 3), {}},
      {"ID3 frame size beyond the tag",
       "mp3",
       [&] {
         // The highest byte of the frame size: 6 becomes 0x7F000006, while the tag body has 32
         // bytes.
         std::string t = tag;
         t[14] = '\x7F';
         return t;
       }(),
       {}},
      {"ID3 tag size not syncsafe",
       "mp3",
       [&] {
         // The high bit makes syncsafe return nullopt, so the tag is refused before its frames are
         // looked at.
         std::string t = tag;
         t[6] = '\x80';
         return t;
       }(),
       {}},
      {"ID3 version 5",
       "mp3",
       [&] {
         std::string t = tag;
         t[3] = '\x05';
         return t;
       }(),
       {}},
      {"ID3 unknown text encoding", "mp3", id3v2(3, {{"TIT2", std::string("\x07Title", 6)}}), {}},
      {"ID3 compressed frame",
       "mp3",
       [&] {
         std::string t = id3v2(3, {{"TIT2", frame}});
         // The second flag byte of the frame; in version 3 its top bit marks compression, and the
         // frame is skipped.
         t[10 + 9] = '\x80';
         return t;
       }(),
       {}},
      {"ID3 extended header larger than the tag",
       "mp3",
       [&] {
         std::string t = tag;
         // This flag makes the reader take the first four bytes of the body as the size of an
         // extended header. They are really the frame id, patched to start with 7F, which gives
         // over two billion.
         t[5] = '\x40';
         t[10] = '\x7F';
         return t;
       }(),
       {}},
      {"ID3v1 one byte short", "mp3", id3v1("Title", "", "").substr(1), {}},
      {"Ogg cut in its comment page", "ogg", ogg.substr(0, ogg.find("TITLE") + 3), {}},
      {"Ogg comment length beyond its packet",
       "ogg",
       [&] {
         std::string o = ogg;
         // The lowest byte of the comment's length: 10 becomes 127, with 11 bytes left in the
         // packet.
         o[o.find("TITLE") - 4] = '\x7F';
         return o;
       }(),
       {}},
      {"Ogg vendor length beyond its packet",
       "ogg",
       [&] {
         std::string o = ogg;
         // The highest byte of the vendor length: 6 becomes 0x7F000006.
         o[o.find("vendor") - 1] = '\x7F';
         return o;
       }(),
       {}},
      {"Ogg page with a segment table beyond the bytes",
       "ogg",
       std::string("OggS\0\x02", 6) + std::string(20, '\0') + "\xFF",
       {}},
      {"not Ogg at all", "ogg", std::string(4000, 'x'), {}},
      {"WAV INFO size beyond the file",
       "wav",
       [&] {
         std::string w = wav;
         // The lowest byte of the INAM size: 5 becomes 127, more than the list holds.
         w[w.find("INAM") + 4] = '\x7F';
         return w;
       }(),
       {}},
      {"WAV cut inside its INFO", "wav", wav.substr(0, wav.find("INAM") + 6), {}},
      {"RIFF chunk sizes that wrap",
       "wav",
       "RIFF" + le32(0xFFFFFFFF) + "WAVE" + "LIST" + le32(0xFFFFFFFF) + "INFO",
       {}},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectTags(AudioTags::read(c.kind, c.bytes, c.bytes), {});
  }
  // Every cut of a whole tag is read without a fault (the sanitizer builds
  // watch the bounds), and no cut gives what the whole does not.
  for (const auto& [kind, bytes] :
       {std::pair<std::string, std::string>{"mp3", tag}, {"ogg", ogg}, {"wav", wav}}) {
    // The bounds take in both the empty input and the whole file.
    for (size_t n = 0; n <= bytes.size(); ++n) {
      const AudioTags tags = AudioTags::read(kind, bytes.substr(0, n), bytes.substr(0, n));
      // One check serves the three kinds. A title cut short, such as "Tit", would fail it.
      EXPECT_TRUE(tags.title.empty() || tags.title == "Title" || tags.title == "Song" || tags.title == "Wave")
          << kind << " cut at " << n << ": " << tags.title;
    }
  }
}

// The capture keeps the start and the end of the uploads however they
// arrive, so the tags read from it are those of the whole file.
TEST(AudioTagsTest, CaptureKeepsHeadAndTailAcrossPieces) {
  // The filler is as long as head and tail together, so the two cannot overlap and the capture has
  // to drop bytes between them.
  std::string file = id3v2(3, {{"TIT2", std::string("\0Head", 5)}}) +
                     std::string(AudioTagCapture::kHeadBytes + AudioTagCapture::kTailBytes, 'm') +
                     id3v1("", "Tail", "");
  // 1 << 20 is more than the file, so it goes through as one piece. 4093 does not divide the
  // ring's 65536 bytes, so a write can wrap in the middle of a read.
  for (size_t piece : {size_t{1} << 20, size_t{4096}, size_t{4093}, AudioTagCapture::kTailBytes + 1}) {
    SCOPED_TRACE(piece);
    AudioTagCapture capture;
    for (size_t at = 0; at < file.size(); at += piece) {
      // A new source and tap for each piece, as with separate uploads; the capture is what carries
      // over.
      testing::StringByteSource source(file.substr(at, piece));
      AudioTagCapture::Tap tap(source, capture);
      char buf[8192];
      // Reading is needed just to drive the tap, so the contents of buf are ignored.
      while (tap.readSome(buf, sizeof buf) > 0) {
      }
    }
    EXPECT_EQ(capture.head(), file.substr(0, AudioTagCapture::kHeadBytes));
    EXPECT_EQ(capture.tail(), file.substr(file.size() - AudioTagCapture::kTailBytes));
    // The title is in the head alone and the performer in the tail alone, so both parts must be
    // right for the checks to pass.
    const AudioTags tags = AudioTags::read("mp3", capture.head(), capture.tail());
    EXPECT_EQ(tags.title, "Head");
    EXPECT_EQ(tags.performer, "Tail");
  }
}

}  // namespace
}  // namespace kelvane
