/*
 * Appends JSON to one string and tracks just enough state to place the commas. Values, keys and
 * opening brackets pass through separate(), which reads first_, a stack with one flag per open
 * container, and afterKey_. Begin and end calls have to pair up, since each end pops the flag its
 * begin pushed. Strings are repaired to valid UTF-8 before they are escaped.
 */
#include "web/JsonWriter.h"

#include <cmath>

#include "base/Format.h"

namespace kelvane {
namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The length of the well-formed UTF-8 sequence at text[i], or 0: no overlong
// forms, no surrogates, nothing above U+10FFFF.
size_t sequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Tested before the second byte is read: a sequence cut off by the end of the text gives 0.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

}  // namespace

std::string JsonWriter::validUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = sequenceLength(text, i);
    if (n == 0) {
      out += kReplacement;
      // Skips one byte, not the whole broken sequence, so a good character right behind a bad byte
      // survives. A three-byte sequence missing its last byte gives two replacements.
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string JsonWriter::quoted(std::string_view text) {
  const std::string valid = validUTF8(text);
  std::string out = "\"";
  for (size_t i = 0; i < valid.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(valid[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += strprintf("\\u%04x", c);
        } else if (c == 0xE2 && i + 2 < valid.size() && valid[i + 1] == '\x80' &&
                   (valid[i + 2] == '\xA8' || valid[i + 2] == '\xA9')) {
          // U+2028 and U+2029 end lines in scripts that embed the document.
          out += valid[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Runs before anything is written that may need a comma. A value right after its key takes none
// and leaves first_ alone, as key() has already cleared the flag. Outside containers first_ is
// empty and nothing is added.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_ += '{';
  // Pushed after separate(), which has to change the flag of the enclosing container, not this
  // one.
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  out_ += quoted(name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  separate();
  out_ += quoted(text);
  return *this;
}

JsonWriter& JsonWriter::value(int64_t number) {
  separate();
  out_ += std::to_string(number);
  return *this;
}

JsonWriter& JsonWriter::value(double number) {
  // Returns before separate() because null() calls it itself; a second call would put a stray
  // comma.
  if (!std::isfinite(number)) return null();
  separate();
  // The fixed three decimals guarantee a point, so trimming zeros stops there at the latest:
  // "100.000" becomes "100", not "1".
  std::string text = strprintf("%.3f", number);
  // "12.500" reads as well as "12.5", "12.000" as "12"; keep it short.
  if (size_t last = text.find_last_not_of('0'); last != std::string::npos)
    text.erase(text[last] == '.' ? last : last + 1);
  // Small negative numbers round to zero with their sign: -0.0001 gives "-0.000", trimmed to "-0"
  // and here to "0".
  if (text == "-0") text.erase(0, 1);
  out_ += text;
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  separate();
  out_ += flag ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

}  // namespace kelvane
