#include "kelvane-burn/ArgumentEscape.h"

#include "base/Exception.h"
#include "base/Format.h"

namespace kelvane::burn {
namespace {

bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// The code point of the UTF-8 sequence at text[i] and its length; length 0
// when the bytes there are no well-formed sequence (or an overlong form).
unsigned decodeUtf8(const std::string& text, size_t i, size_t* length) {
  const size_t n = text.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = at(i);
  *length = 0;
  if (c >= 0xC2 && c <= 0xDF && i + 1 < n && isContinuation(at(i + 1))) {
    *length = 2;
    return ((c & 0x1Fu) << 6) | (at(i + 1) & 0x3Fu);
  }
  if (c >= 0xE0 && c <= 0xEF && i + 2 < n && isContinuation(at(i + 1)) && isContinuation(at(i + 2))) {
    unsigned code = ((c & 0x0Fu) << 12) | ((at(i + 1) & 0x3Fu) << 6) | (at(i + 2) & 0x3Fu);
    if (code < 0x800) return 0;
    *length = 3;
    return code;
  }
  if (c >= 0xF0 && c <= 0xF4 && i + 3 < n && isContinuation(at(i + 1)) && isContinuation(at(i + 2)) &&
      isContinuation(at(i + 3))) {
    *length = 4;
    return ((c & 0x07u) << 18) | ((at(i + 1) & 0x3Fu) << 12) | ((at(i + 2) & 0x3Fu) << 6) |
           (at(i + 3) & 0x3Fu);
  }
  return 0;
}

}  // namespace

std::string escapeArgument(const std::string& text, NameEncoding encoding) {
  if (text.empty()) throw Exception("an empty name or word cannot be sent");
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The blank (32) is outside the range because it separates words, and "%" is left out because
    // it starts an escape.
    if (c >= 33 && c <= 126 && c != '%') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned code = encoding == NameEncoding::Unicode && c >= 0x80 ? decodeUtf8(text, i, &length) : 0;
    if (length == 0) {
      // A single byte: an ASCII blank or control character, any byte in
      // Bytes mode, or a byte that is not part of valid UTF-8.
      out += strprintf("%%%02X", c);
      ++i;
    } else if (code > 0xFFFF) {
      throw Exception("\"" + text +
                      "\" holds a character beyond U+FFFF, which the protocol cannot carry "
                      "as Unicode; use --name-encoding=bytes");
    } else {
      // Four digits are enough here, since larger codes threw above: 0xE9 becomes "%E9" and 0x20AC
      // becomes "%u20AC".
      out += code > 255 ? strprintf("%%u%04X", code) : strprintf("%%%02X", code);
      i += length;
    }
  }
  return out;
}

std::string unescapeName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    if (name[i] == '%') {
      int code = -1;
      size_t used = 0;
      if (i + 1 < name.size() && name[i + 1] == 'u') {
        code = hexNumberAt(name, i + 2, 4);
        used = 6;
      } else {
        code = hexNumberAt(name, i + 1, 2);
        used = 3;
      }
      // A character beyond U+FFFF has no "%u" form: the server sends the
      // four bytes of its UTF-8 one by one.
      if (code >= 0xF0 && code <= 0xF4 && used == 3 && i + 12 <= name.size()) {
        std::string bytes(1, static_cast<char>(code));
        for (size_t k = 1; k < 4; ++k) {
          int next = name[i + 3 * k] == '%' ? hexNumberAt(name, i + 3 * k + 1, 2) : -1;
          if (next < 0x80 || next > 0xBF) break;
          bytes += static_cast<char>(next);
        }
        size_t length = 0;
        if (bytes.size() == 4 && decodeUtf8(bytes, 0, &length) > 0xFFFF && length == 4) {
          out += bytes;
          i += 12;
          continue;
        }
      }
      if (code > 0) {
        appendUTF8(out, static_cast<unsigned>(code));
        i += used;
        continue;
      }
    }
    out += name[i++];
  }
  return out;
}

}  // namespace kelvane::burn
