// Medium: the kinds of disc the simulated drives know, their names and their
// sizes. Plain values and pure functions; safe from any thread.
#pragma once

#include <string>

namespace kelvane::vdrive {

enum class MediumKind {
  None,
  CdRom,
  CdR,
  CdRw,
  DvdPlusR,
  DvdPlusRw,
  DvdR,
  DvdRw,
  DvdPlusRDl,
  BdR,
  BdRDl,
  BdRe
};

/// Sectors (2048 bytes each) of a fresh 80 minute CD, a single layer DVD+R
/// or DVD+RW, a DVD-R or DVD-RW, a dual layer DVD+R, a 25 GB and a 50 GB BD.
constexpr long kCdCapacity = 359847;
constexpr long kDvdCapacity = 2295104;
constexpr long kDvdMinusCapacity = 2298496;
constexpr long kDvdDlCapacity = 4173824;
constexpr long kBdCapacity = 12219392;
constexpr long kBdDlCapacity = 24438784;

/// The name used in state files and commands: "none", "cd-rom", "cd-r",
/// "cd-rw", "dvd+r", "dvd+rw", "dvd-r", "dvd-rw", "dvd+r-dl", "bd-r",
/// "bd-r-dl", "bd-re".
const char* mediumName(MediumKind kind);
/// The name a person reads: "no medium", "CD-ROM", "CD-R", ... "DVD+R DL", "BD-RE".
const char* mediumLabel(MediumKind kind);
/// Parses a name, ignoring case. Throws Exception naming the valid kinds.
MediumKind parseMedium(const std::string& text);

/// A DVD of any kind.
bool isDvd(MediumKind kind);
/// A Blu-ray disc of any kind.
bool isBd(MediumKind kind);
/// A DVD or BD: what growisofs writes.
bool isGrowisofsMedium(MediumKind kind);
/// DVD+RW, DVD-RW, BD-RE: once formatted, rewritten in place, the newest
/// file system at the start (no sessions of their own).
bool isOverwritable(MediumKind kind);
/// A medium a writer can record on (everything but a pressed CD-ROM).
bool isRecordable(MediumKind kind);
bool isErasable(MediumKind kind);
/// Capacity in sectors of a fresh medium of this kind (0 for none).
long defaultCapacity(MediumKind kind);

}  // namespace kelvane::vdrive
