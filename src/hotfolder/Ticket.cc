/*
 * Parses a ticket's text into a Ticket in two passes. The first goes line by line: each key is
 * found in a table whose entry checks the value and stores it, and errors get the line number in
 * front. The second checks what depends on the whole ticket, since keys may come in any order: the
 * type and sources must be there, and CD-TEXT must fit both. The first fault found ends the parse
 * with an Exception, so a caller never sees a half-read ticket.
 */
#include "hotfolder/Ticket.h"

#include <climits>
#include <functional>
#include <set>

#include "base/Exception.h"
#include "config/Config.h"
#include "engine/Media.h"

namespace kelvane {
namespace {

// A whole non-negative decimal number that fits an int; nullopt otherwise.
std::optional<int> number(const std::string& text) {
  // Nine digits at most, so value cannot overflow: 999999999 is below the int limit of 2147483647.
  // The length counts leading zeros, so "0000000001" is refused as well.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // "42" goes 0 * 10 + 4 = 4, then 4 * 10 + 2 = 42. A sign or a blank has already been turned
    // away above.
    value = value * 10 + (c - '0');
  }
  return value;
}

// Accepts what the configuration file accepts as a boolean, but replaces its message with one that
// suits a ticket.
bool flag(const std::string& value) {
  try {
    return Config::parseBoolean(value);
  } catch (const Exception&) {
    throw Exception("\"" + value + "\" is not on or off");
  }
}

// A source as written must stay in the account's subdirectory; links are
// looked at when the folder is read.
void checkSource(const std::string& path) {
  if (path.starts_with("/")) throw Exception("source \"" + path + "\" leaves the folder (an absolute path)");
  bool named = false;
  size_t at = 0;
  // "<=" lets an empty path or one with a trailing slash yield a last, empty part: for "a/" the
  // second round has at == 2 == size, where substr() is still allowed. Then at passes the size and
  // the loop ends.
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    // Refused wherever it stands, even where the path would come back inside: "a/../b" fails at
    // its second part. A name such as "..a" is not equal to ".." and passes.
    if (part == "..") throw Exception("source \"" + path + "\" leaves the folder (\"..\")");
    if (!part.empty() && part != ".") named = true;
    at = end + 1;
  }
  // "", "." and "./." consist of empty and "." parts alone, so they would mean the whole
  // subdirectory.
  if (!named) throw Exception("source \"" + path + "\" names the folder itself");
}

// "N TEXT" of a track's CD-TEXT key: the track's number, checked against
// the sources once the whole ticket is read, and its text.
Ticket::CdTextValue trackText(SessionCdText::Field field, const char* name, const std::string& v) {
  // For "2 The First" the blank is at 1, the number is "2", and the text starts at 2. Without a
  // blank, substr(0, npos) takes the whole value as the number.
  const size_t blank = v.find_first_of(" \t");
  std::optional<int> n = number(v.substr(0, blank));
  if (!n) throw Exception(std::string(name) + " \"" + v + "\" does not begin with a track number");
  // In a CdTextValue, track 0 marks an album text, so a 0 let through here would be taken for one.
  if (*n < 1)
    throw Exception(std::string(name) + " \"" + v + "\": there is no track 0 (the first source is 1)");
  const size_t text = blank == std::string::npos ? std::string::npos : v.find_first_not_of(" \t", blank);
  // Covers both a number standing alone and one followed by blanks only. Blanks inside the text
  // are kept.
  if (text == std::string::npos) throw Exception(std::string(name) + " \"" + v + "\" has no text");
  return {field, *n, v.substr(text)};
}

const char* cdTextName(SessionCdText::Field field) {
  switch (field) {
    case SessionCdText::Field::kAlbumTitle:
      return "albumTitle";
    case SessionCdText::Field::kAlbumPerformer:
      return "albumPerformer";
    case SessionCdText::Field::kTrackTitle:
      return "trackTitle";
    case SessionCdText::Field::kTrackPerformer:
      return "trackPerformer";
  }
  // Reached only by a value outside the enumeration; it gives the function a result on that path
  // too.
  return "albumTitle";
}

// One row of the key table. parse() uses repeatable to decide whether a second line with the same
// key is an error, and puts the line number in front of what read throws.
struct Key {
  const char* name;
  bool repeatable;
  std::function<void(Ticket&, const std::string&)> read;  // throws what is wrong with the value
};

// Built from the table of media, so the message lists whatever kinds that table holds.
std::string mediumWords() {
  std::string words;
  for (const MediumKind& kind : Media::kinds()) words += (words.empty() ? "" : ", ") + std::string(kind.word);
  return words;
}

// Built once, on the first call. A new key needs just a row here, unless it depends on other
// lines; such a check belongs at the end of parse(). A row may add at most one entry to cdText, as
// parse() notes one line number per entry.
const std::vector<Key>& keys() {
  static const std::vector<Key> table = {
      {"type", false,
       [](Ticket& t, const std::string& v) {
         if (v == "data")
           t.type = Ticket::Type::kData;
         else if (v == "audio")
           t.type = Ticket::Type::kAudio;
         else if (v == "image")
           t.type = Ticket::Type::kImage;
         else
           throw Exception("type \"" + v + "\" is not data, audio or image");
       }},
      {"source", true,
       [](Ticket& t, const std::string& v) {
         checkSource(v);
         t.sources.push_back(v);
       }},
      {"copies", false,
       [](Ticket& t, const std::string& v) {
         std::optional<int> n = number(v);
         if (!n || *n < 1) throw Exception("copies \"" + v + "\" is not a number of copies");
         t.copies = *n;
       }},
      {"verify", false, [](Ticket& t, const std::string& v) { t.verify = flag(v); }},
      {"medium", false,
       [](Ticket& t, const std::string& v) {
         if (!Media::byWord(v)) throw Exception("medium \"" + v + "\" is none of " + mediumWords());
         t.medium = v;
       }},
      {"volumeID", false, [](Ticket& t, const std::string& v) { t.volumeID = v; }},
      {"speed", false,
       [](Ticket& t, const std::string& v) {
         std::optional<int> n = number(v);
         if (!n || *n < 1) throw Exception("speed \"" + v + "\" is not a writing speed");
         t.speed = *n;
       }},
      {"priority", false,
       [](Ticket& t, const std::string& v) {
         std::optional<int> n = number(v);
         if (!n || *n < Ticket::kMinPriority || *n > Ticket::kMaxPriority)
           throw Exception("priority \"" + v + "\" is not one of 0 to 5");
         t.priority = *n;
       }},
      {"notify", false, [](Ticket& t, const std::string& v) { t.notify = flag(v); }},
      {"joliet", false, [](Ticket& t, const std::string& v) { t.joliet = flag(v); }},
      {"rockRidge", false, [](Ticket& t, const std::string& v) { t.rockRidge = flag(v); }},
      {"closeDisc", false, [](Ticket& t, const std::string& v) { t.closeDisc = flag(v); }},
      // CD-TEXT: what an audio CD's players show. Whether the ticket is an
      // audio one and has the track is known only once it is read whole.
      {"albumTitle", false,
       [](Ticket& t, const std::string& v) {
         t.cdText.push_back({SessionCdText::Field::kAlbumTitle, 0, v});
       }},
      {"albumPerformer", false,
       [](Ticket& t, const std::string& v) {
         t.cdText.push_back({SessionCdText::Field::kAlbumPerformer, 0, v});
       }},
      {"trackTitle", true,
       [](Ticket& t, const std::string& v) {
         t.cdText.push_back(trackText(SessionCdText::Field::kTrackTitle, "trackTitle", v));
       }},
      {"trackPerformer", true,
       [](Ticket& t, const std::string& v) {
         t.cdText.push_back(trackText(SessionCdText::Field::kTrackPerformer, "trackPerformer", v));
       }},
  };
  return table;
}

}  // namespace

const char* Ticket::typeWord(Type type) {
  switch (type) {
    case Type::kData:
      return "data";
    case Type::kAudio:
      return "audio";
    case Type::kImage:
      return "image";
  }
  return "data";
}

Ticket Ticket::parse(const std::string& text) {
  // Checked before any parsing, so the work below is bounded by kMaxBytes.
  if (text.size() > kMaxBytes) throw Exception("the ticket is larger than 64 KB");
  if (text.find('\0') != std::string::npos) throw Exception("the ticket is no text (it holds a NUL byte)");
  Ticket ticket;
  std::set<std::string> seen;
  // Runs parallel to ticket.cdText: element i is the line of text i, which lets the checks after
  // the loop still name a line.
  std::vector<int> cdTextLines;  // the line of each of ticket.cdText
  // Hides the function number() inside parse().
  int number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // The last line may lack its newline; at then becomes size + 1, which ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // written on another system
    // A comment may be indented here: a ticket is written by hand or by a
    // script, and an indented "#" is a comment to both.
    const size_t first = line.find_first_not_of(" \t");
    // Blank and comment lines are skipped after being counted, so reported numbers match what an
    // editor shows.
    if (first == std::string::npos || line[first] == '#') continue;
    auto [name, value] = Config::splitLine(line);
    const std::string where = "line " + std::to_string(number) + ": ";
    const Key* key = nullptr;
    // Names are compared exactly, case included: "Source" is an unknown key.
    for (const Key& k : keys())
      if (name == k.name) key = &k;
    if (!key) throw Exception(where + "unknown key \"" + name + "\"");
    if (value.empty()) throw Exception(where + name + " has no value");
    // Repeatable keys never enter seen, because the test stops before insert(). That is why a
    // missing source is detected through ticket.sources further down.
    if (!key->repeatable && !seen.insert(name).second) throw Exception(where + name + " is given twice");
    try {
      key->read(ticket, value);
    } catch (const Exception& e) {
      throw Exception(where + e.message());
    }
    // The key just read added a text, so its line is recorded at the same index.
    if (ticket.cdText.size() > cdTextLines.size()) cdTextLines.push_back(number);
  }
  // Asked of seen and not of ticket.type, whose default of kData looks the same as a type that was
  // given.
  if (!seen.count("type")) throw Exception("no type (data, audio or image)");
  if (ticket.sources.empty()) throw Exception("no source");
  if (ticket.type == Type::kImage && ticket.sources.size() > 1)
    throw Exception("an image job has one source, not " + std::to_string(ticket.sources.size()));
  // Field and track together: a trackTitle and a trackPerformer for track 1 may both be given, two
  // trackTitles for it may not.
  std::set<std::pair<SessionCdText::Field, int>> texts;
  for (size_t i = 0; i < ticket.cdText.size(); ++i) {
    const CdTextValue& v = ticket.cdText[i];
    const std::string where = "line " + std::to_string(cdTextLines[i]) + ": " + cdTextName(v.field);
    if (ticket.type != Type::kAudio)
      throw Exception(where + " is CD-TEXT, for type = audio only (this is " + typeWord(ticket.type) + ")");
    // An album text has no track to check, and a second one was already refused through seen.
    if (v.track == 0) continue;
    const std::string track = std::to_string(v.track);
    // The cast loses nothing, as trackText() lets no number below 1 through. With two sources,
    // track 3 is refused here.
    if (static_cast<size_t>(v.track) > ticket.sources.size())
      throw Exception(where + ": there is no track " + track + " (the ticket has " +
                      std::to_string(ticket.sources.size()) +
                      (ticket.sources.size() == 1 ? " source)" : " sources)"));
    if (v.track > SessionCdText::kMaxTrack)
      throw Exception(where + ": there is no track " + track + " (a CD has at most " +
                      std::to_string(SessionCdText::kMaxTrack) + ")");
    if (!texts.insert({v.field, v.track}).second) throw Exception(where + " " + track + " is given twice");
  }
  return ticket;
}

}  // namespace kelvane
