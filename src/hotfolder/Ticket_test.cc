/*
 * Tests Ticket::parse() from three sides: a ticket that uses each key, one that gives only what is
 * required, and a table of refused tickets with their exact messages. The messages are compared in
 * full because parse() promises a line number and a cause; rewording one in the parser means
 * changing it here too. Nothing touches the file system, so source names are made up freely.
 */
#include "hotfolder/Ticket.h"

#include <gtest/gtest.h>

#include <tuple>

#include "base/Exception.h"

namespace kelvane {
namespace {

// The one line a refused ticket gets; empty when it is read.
std::string refusal(const std::string& text) {
  // Only Exception is turned into a text; another type would escape and fail the test. As the
  // expected messages are not empty, a ticket that is wrongly accepted shows up as a mismatch with
  // "".
  try {
    Ticket::parse(text);
  } catch (const Exception& e) {
    return e.message();
  }
  return "";
}

// One ticket packs in the odd forms as well: a line ending in "\r\n", an indented comment,
// "source=" without blanks, a double blank inside a title, a tab after a track number and a "="
// within a text.
TEST(TicketTest, ReadsEveryKeyWithCommentsBlanksAndSourcesInOrder) {
  Ticket t = Ticket::parse(
      "# made by a script\n"
      "type = audio\r\n"
      "   # indented comment\n"
      "source = album/02 second.mp3\n"
      "source=album/01 first.wav\n"
      "\n"
      "copies = 3\n"
      "verify = on\n"
      "medium = DVD+R\n"
      "volumeID = Holiday 2026\n"
      "speed = 8\n"
      "priority = 5\n"
      "notify = off\n"
      "joliet = off\n"
      "rockRidge = off\n"
      "closeDisc = off\n"
      "albumTitle = Summer  Songs\n"
      "trackTitle = 2 The First\n"
      "trackPerformer = 1\t  The Band\n"
      "trackTitle = 1 Second = Last\n"
      "albumPerformer = Various\n");
  EXPECT_EQ(Ticket::Type::kAudio, t.type);
  // The second track's file comes first in the ticket, so a parser that sorted sources by name
  // would fail here.
  EXPECT_EQ((std::vector<std::string>{"album/02 second.mp3", "album/01 first.wav"}), t.sources);
  EXPECT_EQ(3, t.copies);
  EXPECT_TRUE(t.verify);
  // The fallbacks here and below differ from the expected values, so an option left unset fails
  // and does not pass by luck: notify falls back to true where false is expected.
  EXPECT_EQ("DVD+R", t.medium.value_or(""));
  EXPECT_EQ("Holiday 2026", t.volumeID.value_or(""));
  EXPECT_EQ(8, t.speed.value_or(0));
  EXPECT_EQ(5, t.priority.value_or(-1));
  EXPECT_EQ(false, t.notify.value_or(true));
  EXPECT_FALSE(t.joliet || t.rockRidge || t.closeDisc);
  using F = SessionCdText::Field;
  // In the order of the lines, not by track: track 2's title stands before track 1's. The album
  // texts carry track 0.
  const std::vector<std::tuple<F, int, std::string>> expected = {{F::kAlbumTitle, 0, "Summer  Songs"},
                                                                 {F::kTrackTitle, 2, "The First"},
                                                                 {F::kTrackPerformer, 1, "The Band"},
                                                                 {F::kTrackTitle, 1, "Second = Last"},
                                                                 {F::kAlbumPerformer, 0, "Various"}};
  // Copied into tuples because CdTextValue has no operator== of its own, while tuples and vectors
  // of them compare directly.
  std::vector<std::tuple<F, int, std::string>> read;
  for (const Ticket::CdTextValue& v : t.cdText) read.emplace_back(v.field, v.track, v.text);
  EXPECT_EQ(expected, read);
}

// Pins the values a ticket gets for what it leaves out; changing a default in the class has to be
// a deliberate change here.
TEST(TicketTest, DefaultsAreOneFinishedCopyWithLongNames) {
  Ticket t = Ticket::parse("type = data\nsource = photos\n");
  EXPECT_EQ(Ticket::Type::kData, t.type);
  EXPECT_EQ(1, t.copies);
  EXPECT_FALSE(t.verify);
  // Asks whether each optional holds a value at all. For notify this matters: an unset one means
  // the daemon's default, which is different from one set to false.
  EXPECT_FALSE(t.medium || t.volumeID || t.speed || t.priority || t.notify);
  EXPECT_TRUE(t.joliet && t.rockRidge && t.closeDisc);
  EXPECT_TRUE(t.cdText.empty());
}

// Walks through the refusals one at a time. Each ticket has a single fault, so the message does
// not depend on which check happens to come first.
TEST(TicketTest, RefusesWithTheLineAndWhatIsWrong) {
  struct Case {
    const char* text;
    const char* refusal;
  };
  // Some rows fix less obvious behaviour: the priority of 11 digits is refused by its length
  // before it could overflow, and the CD-TEXT rows that put a track text before the type or the
  // sources show that those checks wait until the whole ticket is read.
  const Case cases[] = {
      {"type = data\nsource = a\ncolour = blue\n", "line 3: unknown key \"colour\""},
      {"type = data\nSource = a\n", "line 2: unknown key \"Source\""},
      {"type = video\nsource = a\n", "line 1: type \"video\" is not data, audio or image"},
      {"type = data\ntype = audio\nsource = a\n", "line 2: type is given twice"},
      {"type = data\nsource =\n", "line 2: source has no value"},
      {"type = data\nsource = /etc/passwd\n",
       "line 2: source \"/etc/passwd\" leaves the folder (an absolute path)"},
      {"type = data\nsource = a/../../bob/x\n",
       "line 2: source \"a/../../bob/x\" leaves the folder (\"..\")"},
      {"type = data\nsource = ..\n", "line 2: source \"..\" leaves the folder (\"..\")"},
      {"type = data\nsource = ./.\n", "line 2: source \"./.\" names the folder itself"},
      {"type = data\nsource = a\ncopies = 0\n", "line 3: copies \"0\" is not a number of copies"},
      {"type = data\nsource = a\ncopies = two\n", "line 3: copies \"two\" is not a number of copies"},
      {"type = data\nsource = a\ncopies = -1\n", "line 3: copies \"-1\" is not a number of copies"},
      {"type = data\nsource = a\nverify = maybe\n", "line 3: \"maybe\" is not on or off"},
      {"type = data\nsource = a\npriority = 6\n", "line 3: priority \"6\" is not one of 0 to 5"},
      {"type = data\nsource = a\npriority = 99999999999\n",
       "line 3: priority \"99999999999\" is not one of 0 to 5"},
      {"type = data\nsource = a\nspeed = fast\n", "line 3: speed \"fast\" is not a writing speed"},
      {"type = data\nsource = a\nmedium = floppy\n",
       "line 3: medium \"floppy\" is none of CD-R, DVD+RW, DVD+R, DVD-R, DVD-RW, DVD+R-DL, BD-R, BD-R-DL, "
       "BD-RE"},
      {"source = a\n", "no type (data, audio or image)"},
      {"type = audio\n", "no source"},
      {"type = image\nsource = a.iso\nsource = b.iso\n", "an image job has one source, not 2"},
      // CD-TEXT: only for audio, only for a track the ticket has, once each.
      {"type = data\nsource = a\nalbumTitle = Album\n",
       "line 3: albumTitle is CD-TEXT, for type = audio only (this is data)"},
      {"trackPerformer = 1 Band\ntype = image\nsource = a.iso\n",
       "line 1: trackPerformer is CD-TEXT, for type = audio only (this is image)"},
      {"type = audio\nsource = a.wav\ntrackTitle = 0 Intro\n",
       "line 3: trackTitle \"0 Intro\": there is no track 0 (the first source is 1)"},
      {"type = audio\ntrackTitle = 3 Finale\nsource = a.wav\nsource = b.wav\n",
       "line 2: trackTitle: there is no track 3 (the ticket has 2 sources)"},
      {"type = audio\nsource = a.wav\ntrackPerformer = one Band\n",
       "line 3: trackPerformer \"one Band\" does not begin with a track number"},
      {"type = audio\nsource = a.wav\ntrackTitle = -1 Intro\n",
       "line 3: trackTitle \"-1 Intro\" does not begin with a track number"},
      {"type = audio\nsource = a.wav\ntrackTitle = Intro\n",
       "line 3: trackTitle \"Intro\" does not begin with a track number"},
      {"type = audio\nsource = a.wav\ntrackTitle = 1\n", "line 3: trackTitle \"1\" has no text"},
      {"type = audio\nsource = a.wav\ntrackTitle = 1 A\ntrackPerformer = 1 B\ntrackTitle = 1 C\n",
       "line 5: trackTitle 1 is given twice"},
      {"type = audio\nsource = a.wav\nalbumTitle = A\nalbumTitle = B\n", "line 4: albumTitle is given twice"},
      {"type = audio\nsource = a.wav\nalbumPerformer =\n", "line 3: albumPerformer has no value"},
  };
  // The ticket's text is printed with a failure, since the row cannot be told from the macro's
  // line alone.
  for (const Case& c : cases) EXPECT_EQ(c.refusal, refusal(c.text)) << c.text;
  // The length is given because a string built from the bare literal would end at the NUL: 12
  // characters for the first line, 10 up to "a", then the NUL, "b" and the newline make 25.
  EXPECT_EQ("the ticket is no text (it holds a NUL byte)",
            refusal(std::string("type = data\nsource = a\0b\n", 25)));
  // The excess sits in a comment, which would otherwise be skipped, so size alone can cause the
  // refusal: 24 characters in front, 65536 of filler and a newline come to 65561, above the limit
  // of 65536.
  EXPECT_EQ("the ticket is larger than 64 KB",
            refusal("type = data\nsource = a\n#" + std::string(Ticket::kMaxBytes, 'x') + "\n"));
}

}  // namespace
}  // namespace kelvane
