// Disc: one simulated medium and what was written on it, kept in a directory
// of its own: "medium" (key=value: kind, capacity, state, one group of keys per
// track), "disc.img" (the data sectors at their disc positions, a sparse file)
// and one PCM file per audio track. A value object; the drive lock guards the
// directory while it is read or rewritten.
#pragma once

#include <string>
#include <vector>

#include "vdrive/Medium.h"

namespace kelvane::vdrive {

struct DiscTrack {
  int session = 1;
  bool audio = false;
  long start = 0;       // first sector
  long blocks = 0;      // sectors the track occupies, padding included
  int runout = 0;       // sectors after it before anything else may start (2 when written TAO)
  long long bytes = 0;  // bytes the writing tool received: what an export gives back
  std::string file;     // audio: the PCM file in the disc directory; empty for data
  // Audio: the track's CD-TEXT as written (ISO 8859-1 bytes); empty when none.
  std::string title;
  std::string performer;

  /// The first sector after the track and its run-out.
  long end() const { return start + blocks + runout; }
};

class Disc {
 public:
  static constexpr const char* kImageFile = "disc.img";
  static constexpr const char* kMediumFile = "medium";
  /// Sectors between two sessions of a CD: lead-out, lead-in and pre-gap.
  static constexpr long kFirstSessionGap = 6750 + 4500 + 150;
  static constexpr long kLaterSessionGap = 2250 + 4500 + 150;
  /// Sectors between two tracks of one session (the pre-gap).
  static constexpr long kTrackGap = 150;

  Disc() = default;
  /// A fresh blank medium; capacity 0 means the kind's default.
  Disc(MediumKind kind, long capacity, long serial);

  /// Reads dir/medium. Throws Exception when it is missing or broken.
  static Disc load(const std::string& dir);
  /// Writes dir/medium (the data files are written by the tools directly).
  void save(const std::string& dir) const;

  MediumKind kind = MediumKind::None;
  long capacity = 0;       // sectors
  long serial = 0;         // distinguishes the media a drive has held
  bool formatted = false;  // DVD+RW only
  bool closed = false;     // no further session can be written
  bool damaged = false;    // a write or blank was interrupted
  std::vector<DiscTrack> tracks;
  // The album's CD-TEXT (ISO 8859-1 bytes), from the disc's first audio session.
  std::string albumTitle;
  std::string albumPerformer;

  bool blank() const { return tracks.empty(); }
  int sessions() const;
  /// Start sector of the last session's first track (0 when blank).
  long lastSessionStart() const;
  /// Where the next session would start: 0 when blank, -1 when closed or damaged.
  long nextWritable() const;
  /// Sectors still free for a new session (0 when none can be written).
  long freeBlocks() const;
  /// Start of the next track: the first of a new session (newSession) or one
  /// more in the session being written, after the previous track.
  long nextTrackStart(bool newSession) const;
  /// Sectors that hold data (the end of the last track), 0 when blank.
  long usedBlocks() const;
  /// True when the disc carries CD-TEXT.
  bool hasCdText() const;
  /// "CD-R, blank", "CD-R, 2 sessions, appendable", ... for people.
  std::string describe() const;
};

}  // namespace kelvane::vdrive
