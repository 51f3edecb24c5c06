// Ticket: one job dropped into the hot folder, as its ticket file "NAME.job"
// says it: the kind of disc, its sources (paths in the account's
// subdirectory) and the options a protocol client would set with its
// "set..." commands. Written in the configuration file's syntax ("key =
// value" lines, "#" comments). parse() checks what the text alone can
// tell (known keys, values of the right form, sources that stay inside the
// subdirectory as written); whether the sources exist and what the
// account may do is checked against the folder and the account later.
// A plain value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "store/SessionCdText.h"

namespace kelvane {

class Ticket {
 public:
  enum class Type { kData, kAudio, kImage };

  /// One CD-TEXT value of an audio ticket, set on the session as a
  /// protocol client's "setAlbumTitle" ... "setTrackPerformer" would.
  struct CdTextValue {
    SessionCdText::Field field = SessionCdText::Field::kAlbumTitle;
    int track = 0;  // the place of its "source" line, 1 for the first; 0 for the album's
    std::string text;
  };

  /// Longest ticket read: anything larger is no ticket.
  static constexpr size_t kMaxBytes = 64 * 1024;
  /// The range of a job's priority.
  static constexpr int kMinPriority = 0;
  static constexpr int kMaxPriority = 5;

  /// The ticket of text. Throws Exception with one line that names the
  /// ticket's line and what is wrong with it ("line 3: unknown key
  /// \"colour\""), or what is missing ("no source").
  static Ticket parse(const std::string& text);

  /// "data", "audio", "image".
  static const char* typeWord(Type type);

  Type type = Type::kData;
  /// In the order given: a data disc's files and directories (each at the
  /// disc's root under its last name), the audio tracks in their order, or
  /// the one image.
  std::vector<std::string> sources;
  int copies = 1;
  bool verify = false;
  std::optional<std::string> medium;    // a word of the table of media ("DVD+R")
  std::optional<std::string> volumeID;  // unset: the ticket's name
  std::optional<int> speed;
  std::optional<int> priority;  // kMinPriority..kMaxPriority; unset: the daemon's default
  std::optional<bool> notify;   // unset: the daemon's default
  // What a user who drops files expects of a disc: long names, and a disc
  // that is finished once written. A ticket may turn each off.
  bool joliet = true;
  bool rockRidge = true;
  bool closeDisc = true;
  /// In the ticket's order; each field of each track at most once.
  std::vector<CdTextValue> cdText;
};

}  // namespace kelvane
