#include "engine/CdText.h"

#include <cstdint>

namespace kelvane {
namespace {

// Base letters of U+0100..U+017F (Latin Extended-A) without their marks;
// the ligatures at U+0132, U+0133, U+0152 and U+0153 take two letters.
constexpr std::string_view kLatinExtendedA =
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIi"
    "IiJjKkkLlLlLlLlLlNnNnNnnNnOoOoOoOoRrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";
static_assert(kLatinExtendedA.size() == 0x180 - 0x100);

/// The characters that stand for code point c on the disc.
std::string transliterate(char32_t c) {
  if (c == 0x132) return "IJ";
  if (c == 0x133) return "ij";
  if (c == 0x152) return "OE";
  if (c == 0x153) return "oe";
  if (c >= 0x100 && c < 0x180) return std::string(1, kLatinExtendedA[c - 0x100]);
  switch (c) {
    case 0x2018:
    case 0x2019:
    case 0x201A:
    case 0x201B:
    case 0x2032:
    case 0x02BC:
      return "'";
    case 0x201C:
    case 0x201D:
    case 0x201E:
    case 0x201F:
    case 0x2033:
      return "\"";
    case 0x2010:
    case 0x2011:
    case 0x2012:
    case 0x2013:
    case 0x2014:
    case 0x2015:
    case 0x2212:
      return "-";
    case 0x2026:
      return "...";
    case 0x2022:
    case 0x2027:
      return "*";
    case 0x20AC:
      return "EUR";
    case 0x2122:
      return "(TM)";
    case 0x2002:
    case 0x2003:
    case 0x2009:
    case 0x200A:
    case 0x202F:
    case 0x3000:
      return " ";
    default:
      return "_";
  }
}

/// The next code point of text at *pos (advanced past it): a valid UTF-8
/// sequence, else the single byte read as Latin-1.
char32_t nextCodePoint(std::string_view text, size_t* pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(*pos);
  size_t length = 0;
  char32_t c = 0, lowest = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, c = b0 & 0x1F, lowest = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, c = b0 & 0x0F, lowest = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, c = b0 & 0x07, lowest = 0x10000;
  }
  if (length > 0 && *pos + length <= text.size()) {
    bool ok = true;
    for (size_t i = 1; i < length && ok; ++i) {
      ok = (byte(*pos + i) & 0xC0) == 0x80;
      c = c << 6 | (byte(*pos + i) & 0x3F);
    }
    if (ok && c >= lowest && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF)) {
      *pos += length;
      return c;
    }
  }
  ++*pos;
  return b0;
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace

bool CdText::empty() const {
  if (!albumTitle.empty() || !albumPerformer.empty()) return false;
  for (const CdTextTrack& t : tracks)
    if (!t.empty()) return false;
  return true;
}

std::string CdText::discText(std::string_view utf8, size_t maxChars) {
  std::string out;
  // Bounded by the input as well: a huge tag costs no more than a short one.
  for (size_t pos = 0; pos < utf8.size() && out.size() < 2 * maxChars + 8;) {
    const char32_t c = nextCodePoint(utf8, &pos);
    if (c >= 0x300 && c <= 0x36F) continue;  // a combining mark: its letter stays
    if (c == '\t' || c == '\n' || c == '\r' || c == 0xA0) {
      out += ' ';
    } else if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA1 && c <= 0xFF)) {
      out += static_cast<char>(c);
    } else {
      out += transliterate(c);
    }
  }
  out = trimmed(out);
  if (out.size() > maxChars) out = trimmed(out.substr(0, maxChars));
  return out;
}

CdText CdText::onDisc() const {
  CdText disc;
  disc.albumTitle = discText(albumTitle);
  disc.albumPerformer = discText(albumPerformer);
  for (const CdTextTrack& t : tracks) disc.tracks.push_back({discText(t.title), discText(t.performer)});
  // Each field ends with a zero byte on the disc.
  const auto total = [&](size_t cap) {
    size_t n = disc.albumTitle.size() + disc.albumPerformer.size() + 2;
    for (const CdTextTrack& t : disc.tracks)
      n += std::min(t.title.size(), cap) + std::min(t.performer.size(), cap) + 2;
    return n;
  };
  size_t cap = kMaxField;
  while (cap > 0 && total(cap) > kMaxTotal) --cap;
  for (CdTextTrack& t : disc.tracks) {
    if (t.title.size() > cap) t.title = trimmed(t.title.substr(0, cap));
    if (t.performer.size() > cap) t.performer = trimmed(t.performer.substr(0, cap));
  }
  return disc;
}

}  // namespace kelvane
