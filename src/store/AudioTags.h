// AudioTags: the title, performer and album an audio file names in its own
// tags: ID3v2 (2.2, 2.3, 2.4) at the start and ID3v1 at the end of an MP3,
// the Vorbis comment header of an Ogg Vorbis file, the LIST/INFO chunk of a
// WAV file. The readers see only the bytes they are given (the start and the
// end of an upload, see AudioTagCapture), trust no size in them and give
// nothing for what they cannot read. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

struct AudioTags {
  std::string title;  // UTF-8, as the file has it
  std::string performer;
  std::string album;
  std::string albumPerformer;  // the album artist or band, where the file names one

  bool empty() const { return title.empty() && performer.empty() && album.empty() && albumPerformer.empty(); }
  /// Fields of this that are empty take those of other.
  void fillFrom(const AudioTags& other);

  /// The tags of a file of kind ("mp3", "ogg", "wav"; anything else has
  /// none) from its first bytes (head) and its last bytes (tail; the two may
  /// overlap or be the same bytes for a short file).
  static AudioTags read(const std::string& kind, std::string_view head, std::string_view tail);

  /// An ID3v2 tag at the start of bytes.
  static AudioTags readID3v2(std::string_view bytes);
  /// An ID3v1 tag in the last 128 bytes of bytes.
  static AudioTags readID3v1(std::string_view bytes);
  /// The comment header of the first Vorbis stream in bytes, the start of
  /// an Ogg file (its packets may span pages).
  static AudioTags readVorbisComments(std::string_view bytes);
  /// A LIST/INFO chunk: among the chunks of a RIFF file starting at bytes,
  /// else the first such chunk found anywhere in bytes (the end of a file
  /// whose data came first).
  static AudioTags readRiffInfo(std::string_view bytes);
};

}  // namespace kelvane
