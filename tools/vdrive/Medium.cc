/*
 * Answers questions about disc types from one constant table, and turns the names used on command
 * lines and in files into MediumKind values. Apart from isRecordable(), the queries go through
 * info(), so a new kind needs a row in the table to be described properly.
 */
#include "vdrive/Medium.h"

#include <strings.h>

#include "base/Exception.h"

namespace kelvane::vdrive {

namespace {

struct KindInfo {
  MediumKind kind;
  const char* name;
  const char* label;
  long capacity;   // sectors of a fresh medium
  bool growisofs;  // DVD or BD: written with growisofs
  bool bd;
  bool erasable;
  bool overwrite;  // rewritten in place once formatted (no sessions of its own)
};

// The "none" row must stay first, because info() falls back to it. The flags are independent: a
// CD-RW is erasable but not overwritable, while DVD+RW, DVD-RW and BD-RE are both.
constexpr KindInfo kKinds[] = {
    {MediumKind::None, "none", "no medium", 0, false, false, false, false},
    {MediumKind::CdRom, "cd-rom", "CD-ROM", kCdCapacity, false, false, false, false},
    {MediumKind::CdR, "cd-r", "CD-R", kCdCapacity, false, false, false, false},
    {MediumKind::CdRw, "cd-rw", "CD-RW", kCdCapacity, false, false, true, false},
    {MediumKind::DvdPlusR, "dvd+r", "DVD+R", kDvdCapacity, true, false, false, false},
    {MediumKind::DvdPlusRw, "dvd+rw", "DVD+RW", kDvdCapacity, true, false, true, true},
    {MediumKind::DvdR, "dvd-r", "DVD-R", kDvdMinusCapacity, true, false, false, false},
    {MediumKind::DvdRw, "dvd-rw", "DVD-RW", kDvdMinusCapacity, true, false, true, true},
    {MediumKind::DvdPlusRDl, "dvd+r-dl", "DVD+R DL", kDvdDlCapacity, true, false, false, false},
    {MediumKind::BdR, "bd-r", "BD-R", kBdCapacity, true, true, false, false},
    {MediumKind::BdRDl, "bd-r-dl", "BD-R DL", kBdDlCapacity, true, true, false, false},
    {MediumKind::BdRe, "bd-re", "BD-RE", kBdCapacity, true, true, true, true},
};

// Returns a reference into the constant table, so it stays valid for the whole run. A kind without
// a row is treated as "no medium" with capacity 0.
const KindInfo& info(MediumKind kind) {
  for (const KindInfo& k : kKinds)
    if (k.kind == kind) return k;
  return kKinds[0];
}

}  // namespace

const char* mediumName(MediumKind kind) { return info(kind).name; }

const char* mediumLabel(MediumKind kind) { return info(kind).label; }

// Case is ignored, so "DVD+RW" matches "dvd+rw", but the whole name has to match. "none" is
// accepted as well. The list of names gathered on the way is used only in the error message.
MediumKind parseMedium(const std::string& text) {
  std::string known;
  for (const KindInfo& k : kKinds) {
    if (strcasecmp(text.c_str(), k.name) == 0) return k.kind;
    known += std::string(known.empty() ? "" : ", ") + k.name;
  }
  throw Exception("unknown medium '" + text + "' (known: " + known + ")");
}

// BD rows carry the growisofs flag too, so that flag alone would count them as DVDs.
bool isDvd(MediumKind kind) { return info(kind).growisofs && !info(kind).bd; }

bool isBd(MediumKind kind) { return info(kind).bd; }

bool isGrowisofsMedium(MediumKind kind) { return info(kind).growisofs; }

bool isOverwritable(MediumKind kind) { return info(kind).overwrite; }

bool isRecordable(MediumKind kind) { return kind != MediumKind::None && kind != MediumKind::CdRom; }

bool isErasable(MediumKind kind) { return info(kind).erasable; }

long defaultCapacity(MediumKind kind) { return info(kind).capacity; }

}  // namespace kelvane::vdrive
