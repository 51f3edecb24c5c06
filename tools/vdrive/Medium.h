// Medium: the kinds of disc the simulated drives know, their names and their
// sizes. Plain values and pure functions; safe from any thread.
#pragma once

#include <string>

namespace kelvane::vdrive {

enum class MediumKind { None, CdRom, CdR, CdRw, DvdPlusR, DvdPlusRw };

/// Sectors of a fresh 80 minute CD and of a single layer DVD (2048 bytes each).
constexpr long kCdCapacity = 359847;
constexpr long kDvdCapacity = 2295104;

/// The name used in state files and commands: "none", "cd-rom", "cd-r",
/// "cd-rw", "dvd+r", "dvd+rw".
const char* mediumName(MediumKind kind);
/// The name a person reads: "no medium", "CD-ROM", "CD-R", "CD-RW", "DVD+R", "DVD+RW".
const char* mediumLabel(MediumKind kind);
/// Parses a name, ignoring case. Throws Exception naming the valid kinds.
MediumKind parseMedium(const std::string& text);

bool isDvd(MediumKind kind);
/// A medium a writer can record on (everything but a pressed CD-ROM).
bool isRecordable(MediumKind kind);
bool isErasable(MediumKind kind);
/// Capacity in sectors of a fresh medium of this kind (0 for none).
long defaultCapacity(MediumKind kind);

}  // namespace kelvane::vdrive
