/*
 * Decodes UTF-8 one sequence at a time; validation and code points both rest on that single
 * decoder. Text that fails validation is read as Latin-1 instead, one character per byte, a
 * reading that exists for any bytes.
 */
#include "base/Utf8Text.h"

#include "base/Format.h"

namespace kelvane {
namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed sequence at text[i], with its code point; 0
// when the bytes there are none.
size_t sequenceAt(const std::string& text, size_t i, char32_t* code) {
  const size_t n = text.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) {
    *code = c;
    return 1;
  }
  size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  // C0 and C1 could begin only overlong forms, and F5 upward only values above U+10FFFF, so these
  // lead bytes reach the last branch.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2, value = c & 0x1Fu, least = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, value = c & 0x0Fu, least = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, value = c & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  if (i + length > n) return 0;
  for (size_t k = 1; k < length; ++k) {
    if (!isContinuation(at(i + k))) return 0;
    value = (value << 6) | (at(i + k) & 0x3Fu);
  }
  // E0 80 80 decodes to 0, below the 0x800 a three-byte form must reach; ED A0 80 gives 0xD800, a
  // surrogate.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

}  // namespace

bool isValidUTF8(const std::string& text) {
  char32_t code = 0;
  for (size_t i = 0; i < text.size();) {
    size_t length = sequenceAt(text, i, &code);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string latin1ToUTF8(const std::string& text) {
  std::string out;
  for (char c : text) appendUTF8(out, static_cast<unsigned char>(c));
  return out;
}

std::optional<std::string> utf8ToLatin1(const std::string& text) {
  // codePoints would quietly take invalid text as Latin-1, so it has to be refused before that
  // call.
  if (!isValidUTF8(text)) return std::nullopt;
  std::string out;
  for (char32_t code : codePoints(text)) {
    if (code > 0xFF) return std::nullopt;
    out += static_cast<char>(code);
  }
  return out;
}

std::string asUTF8(const std::string& text) { return isValidUTF8(text) ? text : latin1ToUTF8(text); }

std::u32string codePoints(const std::string& text) {
  const std::string utf8 = asUTF8(text);
  std::u32string out;
  char32_t code = 0;
  for (size_t i = 0; i < utf8.size();) {
    // The text is valid by now, so the step is at least 1; a 0 would loop forever.
    i += sequenceAt(utf8, i, &code);
    out += code;
  }
  return out;
}

std::string cutUTF8(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  // "K\xC3\xB6ln" cut at 2 finds the continuation byte B6 at index 2 and steps back to 1, leaving
  // "K".
  if (isValidUTF8(text)) {
    while (end > 0 && isContinuation(static_cast<unsigned char>(text[end]))) --end;
  }
  return text.substr(0, end);
}

}  // namespace kelvane
