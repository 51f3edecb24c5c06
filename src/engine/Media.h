// Media: the kinds of disc a client may choose with "setMedium", in one
// table: the protocol word, the option value the connection keeps, which
// tool writes it and how much a fresh disc holds. Plain constant data;
// safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace kelvane {

struct MediumKind {
  const char* word;  // "CD-R", "DVD+RW", "BD-R", ... (one protocol word: "DVD+R-DL")
  int value;         // the connection's medium option
  bool growisofs;    // written with growisofs (else with cdrecord)
  bool sequential;   // sessions are appended and the disc can be closed
  bool erasable;     // blanked or formatted anew
  long blocks;       // 2048-byte blocks of a fresh disc (0: a CD, cdrecord tells)
};

class Media {
 public:
  /// What an 80-minute CD holds, for figures made before a disc is in the
  /// drive (a written CD's own size is what cdrecord reports).
  static constexpr long kCDBlocks = 360000;

  /// Every kind; the first three are the older protocol's (CD-R, DVD+RW, DVD+R).
  static const std::vector<MediumKind>& kinds();
  /// The kind named word exactly, or nullptr.
  static const MediumKind* byWord(const std::string& word);
  /// The kind a drive's report names: cdrecord's "DVD-R sequential
  /// recording", "DVD+R/DL", "BD-R", "BD-RE", or the media names of
  /// dvd+rw-mediainfo ("DVD+R Double Layer", "BD-R SRM"); nullptr for none
  /// or a kind not in the table.
  static const MediumKind* byReport(const std::string& text);
  /// The kind of a medium option value; CD-R for a value not in the table.
  static const MediumKind& byValue(int value);
  /// "a GB" text of a kind's capacity for messages: "4.7 GB", "25 GB".
  static std::string capacityText(const MediumKind& kind);
};

}  // namespace kelvane
