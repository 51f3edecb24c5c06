// SessionCdText: the CD-TEXT of a session's audio tracks as its file
// "Kelvane.cdtext" keeps it: what the client set (album title and
// performer, each track's title and performer) and what each track's own
// tags said. A set value wins over a tag whenever either was given, so the
// order of uploads and commands does not matter. A value object read and
// written by the Session on its connection's thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "engine/CdText.h"
#include "store/AudioTags.h"

namespace kelvane {

class SessionCdText {
 public:
  static constexpr const char* kFileName = "Kelvane.cdtext";
  /// Track numbers that can carry text (a CD has at most 99 tracks).
  static constexpr int kMaxTrack = 99;
  /// Longest value kept, in bytes (the disc takes far fewer characters).
  static constexpr size_t kMaxValueBytes = 1024;

  enum class Field { kAlbumTitle, kAlbumPerformer, kTrackTitle, kTrackPerformer };

  /// Reads dir/kFileName; nothing when it is missing. Lines it cannot read
  /// are passed over.
  static SessionCdText read(const std::string& dir);
  static SessionCdText parse(std::string_view text);
  /// Replaces dir/kFileName. Throws Exception when it cannot be written.
  void write(const std::string& dir) const;
  std::string text() const;

  /// A value the client set (track is ignored for the album's fields);
  /// empty text takes it back. REQUIRES: 1 <= track <= kMaxTrack for a
  /// track's field.
  void set(Field field, int track, const std::string& utf8);
  /// The tags of track (replacing earlier ones).
  void setTags(int track, const AudioTags& tags);
  /// Forgets what is known of track (a track that went again).
  void dropTrack(int track);
  bool empty() const { return values_.empty(); }

  /// The text for a disc of tracks tracks: set values, else tags; the
  /// album's title from the first track's album tag; its performer from the
  /// first album-artist tag, else the performer all tracks share.
  CdText forTracks(int tracks) const;

 private:
  std::string get(const std::string& key) const;
  std::map<std::string, std::string> values_;
};

}  // namespace kelvane
