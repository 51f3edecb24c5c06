#include "store/SessionCdText.h"

#include <gtest/gtest.h>

#include "testing/TempDir.h"

namespace kelvane {
namespace {

using Field = SessionCdText::Field;

AudioTags tags(std::string title, std::string performer, std::string album = "",
               std::string albumPerformer = "") {
  return {std::move(title), std::move(performer), std::move(album), std::move(albumPerformer)};
}

// A set value wins over a tag in either order; the album's fields come from
// the tracks' tags where nothing is set.
TEST(SessionCdTextTest, SetValuesWinOverTagsAndTheAlbumFollowsTheTracks) {
  SessionCdText text;
  text.set(Field::kTrackTitle, 2, "Set Early");
  text.setTags(1, tags("Tag One", "Artist", "Tag Album"));
  text.setTags(2, tags("Tag Two", "Artist", "Other Album"));
  text.set(Field::kTrackPerformer, 1, "Set Late");
  CdText cd = text.forTracks(3);
  ASSERT_EQ(cd.tracks.size(), 3u);
  EXPECT_EQ(cd.tracks[0].title, "Tag One");
  EXPECT_EQ(cd.tracks[0].performer, "Set Late");
  EXPECT_EQ(cd.tracks[1].title, "Set Early");
  EXPECT_EQ(cd.tracks[1].performer, "Artist");
  EXPECT_TRUE(cd.tracks[2].empty());
  EXPECT_EQ(cd.albumTitle, "Tag Album");  // the first track's
  EXPECT_EQ(cd.albumPerformer, "");       // the performers differ (the third has none)

  text.set(Field::kTrackPerformer, 1, "");                // taken back: the tag shows again
  EXPECT_EQ(text.forTracks(2).albumPerformer, "Artist");  // now all share it
  text.setTags(2, tags("Tag Two", "Artist", "", "The Band"));
  EXPECT_EQ(text.forTracks(2).albumPerformer, "The Band");  // an album artist tag first
  text.set(Field::kAlbumPerformer, 0, "Set Band");
  text.set(Field::kAlbumTitle, 0, "Set Album");
  EXPECT_EQ(text.forTracks(2).albumPerformer, "Set Band");
  EXPECT_EQ(text.forTracks(2).albumTitle, "Set Album");

  text.dropTrack(2);
  EXPECT_TRUE(text.forTracks(2).tracks[1].empty());
  EXPECT_EQ(text.forTracks(0).tracks.size(), 0u);
}

// What the file keeps reads back the same, line breaks and "%" included;
// a broken file gives what can be read of it.
TEST(SessionCdTextTest, FileKeepsEveryValue) {
  testing::TempDir dir;
  SessionCdText text;
  text.set(Field::kAlbumTitle, 0, "100% line\nbreak=x");
  text.set(Field::kTrackTitle, 99, "Z\xC3\xBC");
  text.setTags(1, tags("T\r", "%41"));
  text.write(dir.path());
  const SessionCdText back = SessionCdText::read(dir.path());
  EXPECT_EQ(back.text(), text.text());
  EXPECT_EQ(back.forTracks(99).albumTitle, "100% line\nbreak=x");
  EXPECT_EQ(back.forTracks(99).tracks[98].title, "Z\xC3\xBC");
  EXPECT_EQ(back.forTracks(1).tracks[0].performer, "%41");
  EXPECT_TRUE(SessionCdText::read(dir.file("none")).empty());

  const SessionCdText broken =
      SessionCdText::parse("garbage\n=x\nalbum.title=%zz%4\ntag.1.title=\xE9t\xE9\n");
  EXPECT_EQ(broken.forTracks(1).albumTitle, "%zz%4");
  EXPECT_EQ(broken.forTracks(1).tracks[0].title, "\xC3\xA9t\xC3\xA9");  // Latin-1 bytes read as such
  EXPECT_EQ(SessionCdText::parse("album.title=" + std::string(5000, 'a')).forTracks(0).albumTitle.size(),
            SessionCdText::kMaxValueBytes);
}

}  // namespace
}  // namespace kelvane
