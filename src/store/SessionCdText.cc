/*
 * Holds the CD-TEXT values in one sorted map and turns it into "key=value" lines and back. What
 * the client set goes under "album." and "track.N." keys, a track's own tags under "tag.N." keys,
 * so neither overwrites the other and forTracks chooses between them only when asked. Parsing, set
 * and setTags all convert to UTF-8, cut to kMaxValueBytes and leave out empty values; get and
 * forTracks rely on this, as they take an empty string to mean "not given".
 */
#include "store/SessionCdText.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/Exception.h"
#include "base/FileText.h"
#include "base/Format.h"
#include "base/UniqueFd.h"
#include "base/Utf8Text.h"
#include "store/StoreHelpers.h"

namespace kelvane {
namespace {

// Values are kept one per line: "%", line breaks and other control
// characters are written as "%XX".
std::string escaped(const std::string& value) {
  std::string out;
  // The byte has to be unsigned: as a signed char, the UTF-8 bytes from 0x80 up would be negative,
  // pass the test for control characters and be escaped too.
  for (unsigned char c : value) {
    if (c < 0x20 || c == '%' || c == 0x7F)
      out += strprintf("%%%02X", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it stays as it is, so "%zz%4" comes out unchanged. The
    // digit checks also keep std::stoi from throwing.
    if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string trackKey(const char* kind, int track, const char* name) {
  return strprintf("%s.%d.%s", kind, track, name);
}

}  // namespace

SessionCdText SessionCdText::read(const std::string& dir) {
  std::optional<std::string> text = readFileText(joinPath(dir, kFileName));
  return text ? parse(*text) : SessionCdText{};
}

SessionCdText SessionCdText::parse(std::string_view text) {
  SessionCdText cdText;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without a line break moves pos to the end, which stops the loop.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Only the first "=" separates, so a value may hold more of them unescaped.
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string_view::npos) continue;
    // Escapes are undone first, so that the conversion and the length limit see the real bytes and
    // not their "%XX" form.
    std::string value = cutUTF8(asUTF8(unescaped(line.substr(eq + 1))), kMaxValueBytes);
    // For a repeated key the later line wins. Keys are not checked: an unknown one is kept and
    // written back by text().
    if (!value.empty()) cdText.values_[std::string(line.substr(0, eq))] = value;
  }
  return cdText;
}

std::string SessionCdText::text() const {
  std::string s = "# CD-TEXT of the session's audio tracks: set by the client, or from the tracks' tags\n";
  // The map's order makes the text depend on the values alone, not on the order they were given
  // in.
  for (const auto& [key, value] : values_) s += key + "=" + escaped(value) + "\n";
  return s;
}

void SessionCdText::write(const std::string& dir) const {
  const std::string path = joinPath(dir, kFileName);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd || !writeAll(fd.get(), text())) throw Exception::fromErrno("cannot write " + path);
}

void SessionCdText::set(Field field, int track, const std::string& utf8) {
  std::string key;
  switch (field) {
    case Field::kAlbumTitle:
      key = "album.title";
      break;
    case Field::kAlbumPerformer:
      key = "album.performer";
      break;
    case Field::kTrackTitle:
      key = trackKey("track", track, "title");
      break;
    case Field::kTrackPerformer:
      key = trackKey("track", track, "performer");
      break;
  }
  std::string value = cutUTF8(asUTF8(utf8), kMaxValueBytes);
  if (value.empty())
    values_.erase(key);
  else
    values_[key] = value;
}

// All four fields are replaced, an empty one by erasing its key, so AudioTags{} clears a track's
// tags while the client's values for it stay.
void SessionCdText::setTags(int track, const AudioTags& tags) {
  const std::pair<const char*, const std::string*> fields[] = {{"title", &tags.title},
                                                               {"performer", &tags.performer},
                                                               {"album", &tags.album},
                                                               {"albumPerformer", &tags.albumPerformer}};
  for (const auto& [name, value] : fields) {
    const std::string key = trackKey("tag", track, name);
    std::string kept = cutUTF8(asUTF8(*value), kMaxValueBytes);
    if (kept.empty())
      values_.erase(key);
    else
      values_[key] = kept;
  }
}

void SessionCdText::dropTrack(int track) {
  for (const char* kind : {"track", "tag"})
    for (const char* name : {"title", "performer", "album", "albumPerformer"})
      values_.erase(trackKey(kind, track, name));
}

std::string SessionCdText::get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

CdText SessionCdText::forTracks(int tracks) const {
  CdText text;
  // Zero or a negative count gives no tracks, as the loop below starts at 1.
  tracks = std::min(tracks, kMaxTrack);
  std::string tagAlbum, tagAlbumPerformer, sharedPerformer;
  bool performersAgree = true;
  for (int t = 1; t <= tracks; ++t) {
    CdTextTrack track;
    track.title = get(trackKey("track", t, "title"));
    if (track.title.empty()) track.title = get(trackKey("tag", t, "title"));
    track.performer = get(trackKey("track", t, "performer"));
    if (track.performer.empty()) track.performer = get(trackKey("tag", t, "performer"));
    if (tagAlbum.empty()) tagAlbum = get(trackKey("tag", t, "album"));
    if (tagAlbumPerformer.empty()) tagAlbumPerformer = get(trackKey("tag", t, "albumPerformer"));
    if (t == 1) sharedPerformer = track.performer;
    // A track without a performer counts as different: "Artist", "Artist", "" leaves the album
    // without a shared performer.
    performersAgree = performersAgree && track.performer == sharedPerformer;
    text.tracks.push_back(track);
  }
  text.albumTitle = get("album.title");
  if (text.albumTitle.empty()) text.albumTitle = tagAlbum;
  text.albumPerformer = get("album.performer");
  if (text.albumPerformer.empty()) text.albumPerformer = tagAlbumPerformer;
  if (text.albumPerformer.empty() && performersAgree) text.albumPerformer = sharedPerformer;
  return text;
}

}  // namespace kelvane
