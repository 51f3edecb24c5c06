/*
 * Keeps one constant table of disc kinds and answers every lookup from it by linear search. Words
 * and option values are matched as they stand, while a drive's report is first reduced to a table
 * word and then looked up the same way. Results point into the static table, so they stay valid
 * and must not be freed.
 */
#include "engine/Media.h"

#include "base/Format.h"

namespace kelvane {

const std::vector<MediumKind>& Media::kinds() {
  // DVD+R stays on cdrecord's path, as older clients know it.
  static const std::vector<MediumKind> kKinds = {
      {"CD-R", 0, false, true, false, 0},        {"DVD+RW", 2, true, false, true, 2295104},
      {"DVD+R", 3, false, true, false, 2295104}, {"DVD-R", 4, true, true, false, 2298496},
      {"DVD-RW", 5, true, false, true, 2298496}, {"DVD+R-DL", 6, true, true, false, 4173824},
      {"BD-R", 7, true, true, false, 12219392},  {"BD-R-DL", 8, true, true, false, 24438784},
      {"BD-RE", 9, true, false, true, 12219392},
  };
  // The order counts: byValue falls back to the first entry, so CD-R must stay in front.
  return kKinds;
}

const MediumKind* Media::byWord(const std::string& word) {
  for (const MediumKind& k : kinds())
    if (word == k.word) return &k;
  return nullptr;
}

const MediumKind* Media::byReport(const std::string& text) {
  size_t b = text.find_first_not_of(' ');
  if (b == std::string::npos) return nullptr;
  size_t e = text.find(' ', b);
  std::string word = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
  std::string next;
  if (e != std::string::npos) {
    // Without a further space, npos - nb is still a huge count, and substr stops at the text's
    // end.
    size_t nb = text.find_first_not_of(' ', e);
    if (nb != std::string::npos) next = text.substr(nb, text.find(' ', nb) - nb);
  }
  // Dual layer: "DVD+R/DL", "DVD+R DL", "BD-R DL", "DVD+R Double Layer".
  if (word.size() > 3 && word.compare(word.size() - 3, 3, "/DL") == 0)
    word = word.substr(0, word.size() - 3) + "-DL";
  else if (next == "DL" || next == "Double" || next == "Dual")
    word += "-DL";
  // "BD-R DL" arrives here as "BD-R-DL" and is found; "BD-RE DL" becomes "BD-RE-DL", which has no
  // entry, and gives nullptr.
  return byWord(word);
}

const MediumKind& Media::byValue(int value) {
  for (const MediumKind& k : kinds())
    if (k.value == value) return k;
  return kinds().front();
}

std::string Media::capacityText(const MediumKind& kind) {
  // Decimal gigabytes: 2295104 blocks * 2048 = 4700372992 bytes, shown as "4.7 GB".
  double gb = kind.blocks * 2048.0 / 1e9;
  return gb >= 10 ? strprintf("%.0f GB", gb) : strprintf("%.1f GB", gb);
}

}  // namespace kelvane
