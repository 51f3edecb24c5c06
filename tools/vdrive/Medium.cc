#include "vdrive/Medium.h"

#include <strings.h>

#include "base/Exception.h"

namespace kelvane::vdrive {

namespace {

struct KindName {
  MediumKind kind;
  const char* name;
  const char* label;
};

constexpr KindName kKinds[] = {
    {MediumKind::None, "none", "no medium"},  {MediumKind::CdRom, "cd-rom", "CD-ROM"},
    {MediumKind::CdR, "cd-r", "CD-R"},        {MediumKind::CdRw, "cd-rw", "CD-RW"},
    {MediumKind::DvdPlusR, "dvd+r", "DVD+R"}, {MediumKind::DvdPlusRw, "dvd+rw", "DVD+RW"},
};

}  // namespace

const char* mediumName(MediumKind kind) {
  for (const KindName& k : kKinds)
    if (k.kind == kind) return k.name;
  return "none";
}

const char* mediumLabel(MediumKind kind) {
  for (const KindName& k : kKinds)
    if (k.kind == kind) return k.label;
  return "no medium";
}

MediumKind parseMedium(const std::string& text) {
  for (const KindName& k : kKinds)
    if (strcasecmp(text.c_str(), k.name) == 0) return k.kind;
  throw Exception("unknown medium '" + text +
                  "' (known: none, cd-rom, cd-r, cd-rw, dvd+r, dvd+rw)");
}

bool isDvd(MediumKind kind) {
  return kind == MediumKind::DvdPlusR || kind == MediumKind::DvdPlusRw;
}

bool isRecordable(MediumKind kind) {
  return kind != MediumKind::None && kind != MediumKind::CdRom;
}

bool isErasable(MediumKind kind) {
  return kind == MediumKind::CdRw || kind == MediumKind::DvdPlusRw;
}

long defaultCapacity(MediumKind kind) {
  if (kind == MediumKind::None) return 0;
  return isDvd(kind) ? kDvdCapacity : kCdCapacity;
}

}  // namespace kelvane::vdrive
