// CdText: the album's and each audio track's title and performer that an
// audio CD carries in its lead-in, as the burn job hands them to the writing
// step (UTF-8, as users and tags give them), and their disc form: only
// printable ISO 8859-1 characters, bounded so that the whole text fits in
// one CD-TEXT block. A plain value; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

struct CdTextTrack {
  std::string title;
  std::string performer;
  bool empty() const { return title.empty() && performer.empty(); }
};

struct CdText {
  /// Longest field on the disc, in characters.
  static constexpr size_t kMaxField = 80;
  /// What one CD-TEXT block holds for titles and performers together
  /// (253 packs of 12 bytes, less room for the block's own bookkeeping),
  /// each field with its terminating zero.
  static constexpr size_t kMaxTotal = 2900;

  std::string albumTitle;
  std::string albumPerformer;
  std::vector<CdTextTrack> tracks;  // by track, the first track first

  /// True when nothing at all is known: no CD-TEXT is written.
  bool empty() const;

  /// The disc form of one field: characters outside printable ISO 8859-1
  /// transliterated where a common form exists ("’" as "'", "€" as "EUR",
  /// "œ" as "oe") and "_" otherwise, line breaks and tabs as blanks, bytes
  /// that are no UTF-8 read as Latin-1, blanks trimmed, cut to maxChars.
  /// Never fails.
  static std::string discText(std::string_view utf8, size_t maxChars = kMaxField);

  /// Every field in its disc form, the per-track fields cut further (all to
  /// the same length) when the whole would not fit in one block.
  CdText onDisc() const;
};

}  // namespace kelvane
