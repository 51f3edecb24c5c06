#include "engine/CdText.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/CdTextFiles.h"
#include "engine/Cdrecord.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

// What may go on the disc: printable ISO 8859-1, everything else replaced,
// never refused.
TEST(CdTextTest, DiscTextKeepsOnlyWhatCdTextCarries) {
  struct Case {
    std::string utf8, disc;
  };
  const std::vector<Case> cases = {
      {"Plain ASCII", "Plain ASCII"},
      {"Caf\xC3\xA9 \xC2\xBF\xC3\xBF", "Caf\xE9 \xBF\xFF"},  // Latin-1 letters stay
      {"\xC5\x81\xC3\xB3"
       "d\xC5\xBA",
       "L\xF3"
       "dz"},  // Latin Extended-A loses its marks
      {"\xE2\x80\x9CRock\xE2\x80\x9D \xE2\x80\x93 it\xE2\x80\x99s", "\"Rock\" - it's"},
      {"Wait\xE2\x80\xA6 5\xE2\x82\xAC \xC5\x93uvre", "Wait... 5EUR oeuvre"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "__"},  // no Latin form
      {"\xF0\x9F\x98\x80!", "_!"},
      {"line\nbreak\ttab", "line break tab"},
      {"bell\x07"
       "del\x7F"
       "c1\xC2\x85",
       "bell_del_c1_"},
      {"e\xCC\x81", "e"},                          // a combining accent goes
      {"Latin-1 \xE9 byte", "Latin-1 \xE9 byte"},  // no UTF-8: read as Latin-1
      {"\xED\xA0\x80x", "\xED _x"},  // a surrogate is no UTF-8: Latin-1, a no-break space, a C1 control
      {"   padded   ", "padded"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CdText::discText(c.utf8), c.disc) << c.utf8;
  EXPECT_EQ(CdText::discText(std::string(500, 'x')), std::string(CdText::kMaxField, 'x'));
  EXPECT_EQ(CdText::discText("abc def", 4), "abc");  // no blank left at the cut
  // However long the input, the work stays bounded by the field.
  EXPECT_EQ(CdText::discText(std::string(1 << 20, '\x01')).size(), CdText::kMaxField);
}

// Ninety-nine long titles and performers do not fit one block: the
// tracks' fields are cut alike, the album's stay whole.
TEST(CdTextTest, OnDiscFitsTheWholeTextInOneBlock) {
  CdText text;
  text.albumTitle = std::string(100, 'A');
  text.albumPerformer = "Band";
  for (int i = 0; i < 99; ++i) text.tracks.push_back({std::string(90, 't'), std::string(90, 'p')});
  CdText disc = text.onDisc();
  size_t total = disc.albumTitle.size() + disc.albumPerformer.size() + 2;
  for (const CdTextTrack& t : disc.tracks) total += t.title.size() + t.performer.size() + 2;
  EXPECT_LE(total, CdText::kMaxTotal);
  EXPECT_GT(total, CdText::kMaxTotal - 2 * 99);  // cut no more than needed
  EXPECT_EQ(disc.albumTitle, std::string(CdText::kMaxField, 'A'));
  EXPECT_EQ(disc.tracks.front().title, disc.tracks.back().title);
  // A short disc keeps every field as it is.
  CdText small;
  small.tracks = {{"One", "Me"}, {"", ""}};
  EXPECT_EQ(small.onDisc().tracks[0].title, "One");
  EXPECT_FALSE(small.empty());
  CdText blank;
  blank.tracks = {{"", ""}};
  EXPECT_TRUE(blank.empty());
}

// cdrecord gets links beside ".inf" files, "-useinfo -text" and a
// disc-at-once write, only when there is text and the tracks are audio.
TEST(CdTextTest, WriteArgumentsAndInfoFiles) {
  testing::TempDir dir;
  const std::string track1 = dir.file("track001.wav"), track2 = dir.file("track002.wav");
  for (const std::string& t : {track1, track2}) {
    FILE* f = fopen(t.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(std::string(44 + 2352 * 3 + 8, '\0').data(), 1, 44 + 2352 * 3 + 8, f);
    fclose(f);
  }
  CdrecordSettings settings;
  settings.gracetime.reset();
  CdrecordWriteOptions options;
  options.device = "0,0,0";
  options.closeCD = true;
  options.tracks = {track1, track2};
  options.cdTextDir = dir.file("Kelvane.inf");
  const std::vector<std::string> plain = {"dev=0,0,0", "speed=4", "-v", "-pad", track1, track2};
  EXPECT_EQ(Cdrecord::writeArgs(settings, options), plain);  // no text: as ever

  options.cdText.tracks = {{"First \xE2\x80\x94 Song", "Zo\xC3\xAB"}, {"", ""}};
  options.cdText.albumTitle = "Don't Stop";
  const std::vector<std::string> withText = {"dev=0,0,0",
                                             "speed=4",
                                             "-v",
                                             "-pad",
                                             "-dao",
                                             "-useinfo",
                                             "-text",
                                             options.cdTextDir + "/track001.wav",
                                             options.cdTextDir + "/track002.wav"};
  EXPECT_EQ(Cdrecord::writeArgs(settings, options), withText);
  options.dao = true;
  EXPECT_EQ(Cdrecord::writeArgs(settings, options), withText);  // "-dao" once

  CdrecordWriteOptions image = options;
  image.tracks = {dir.file("track001.iso")};
  EXPECT_EQ(Cdrecord::writeArgs(settings, image).back(), image.tracks[0]);
  EXPECT_FALSE(Cdrecord::writesCdText(image));

  {
    CdTextFiles files(options.cdTextDir, options.tracks, options.cdText);
    char target[4096] = {};
    ASSERT_GT(readlink((options.cdTextDir + "/track002.wav").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), track2);
    FILE* f = fopen((options.cdTextDir + "/track001.inf").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096] = {};
    fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    const std::string inf = buf;
    for (const std::string& line :
         {std::string("Albumtitle=\t'Don't Stop'\n"), std::string("Albumperformer=\t''\n"),
          std::string("Tracktitle=\t'First - Song'\n"), std::string("Performer=\t'Zo\xEB'\n"),
          std::string("Tracknumber=\t1\n"), std::string("Tracklength=\t3, 2\n")})
      EXPECT_NE(inf.find(line), std::string::npos) << line << inf;
    const std::string second = CdTextFiles::infText(options.cdText.onDisc(), 1, 2352 * 3 + 8, 4);
    EXPECT_NE(second.find("Trackstart=\t4\n"), std::string::npos) << second;
  }
  struct stat st;
  EXPECT_NE(stat(options.cdTextDir.c_str(), &st), 0);  // gone with the write
}

}  // namespace
}  // namespace kelvane
