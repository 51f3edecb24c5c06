/*
 * Translates names between their escaped form on the wire and the bytes used inside, and reads
 * numbers and trims reply texts for the protocol. Decoding picks one of two schemes by protocol
 * version, and decodeName then brings the result to UTF-8; the two escapers go the other way.
 * Malformed escapes do not fail: they are dropped or leave a "_" or the plain character.
 */
#include "server/ArgumentCodec.h"

#include <cctype>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Refusal.h"
#include "base/Utf8Text.h"

namespace kelvane {
namespace {

// Code 0 becomes "_" so that no NUL byte gets into a name. Code E9 gives the bytes C3 A9 with
// useUTF8 on, and the single byte E9 with it off.
void appendCode(std::string& out, int code, bool useUTF8) {
  if (code == 0) {
    out += '_';
  } else if (code < 128) {
    out += static_cast<char>(code);
  } else if (!useUTF8) {
    out += code <= 255 ? static_cast<char>(code) : '_';
  } else if (code >= 0xD800 && code <= 0xDFFF) {
    // A surrogate half is no character: its UTF-8 form is invalid, and a
    // file name holding it could not be written to a disc.
    out += '_';
  } else {
    appendUTF8(out, static_cast<unsigned>(code));
  }
}

std::string decodeBackslashes(const std::string& word) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '\\') {
      out += word[i];
    } else if (i + 1 < word.size()) {
      // Stepping over the backslash first makes the next character literal, so a doubled backslash
      // yields one and does not start another escape.
      ++i;
      out += word[i] == '_' ? ' ' : word[i];
    }  // a backslash at the very end is dropped
  }
  return out;
}

std::string decodePercent(const std::string& word, bool useUTF8) {
  std::string out;
  size_t i = 0;
  while (i < word.size()) {
    if (word[i] != '%') {
      out += word[i++];
      continue;
    }
    if (i + 1 >= word.size()) break;  // a "%" at the end is dropped
    if (word[i + 1] == 'u') {
      if (i + 2 >= word.size()) break;  // "%u" at the end is dropped
      // A negative result means there are no four hex digits here. Only three characters are then
      // consumed and the rest is read as plain text: "%u12" gives "_2".
      int code = hexNumberAt(word, i + 2, 4);
      if (code >= 0) {
        appendCode(out, code, useUTF8);
        i += 6;
      } else {
        out += '_';  // "%u" and the character after it
        i += 3;
      }
      continue;
    }
    int code = hexNumberAt(word, i + 1, 2);
    if (code >= 0) {
      appendCode(out, code, useUTF8);
      i += 3;
    } else {
      out += '_';  // "%" and the character after it
      i += 2;
    }
  }
  return out;
}

bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

}  // namespace

std::string decodeArgument(const std::string& word, int protocolVersion, bool useUTF8) {
  return protocolVersion <= 3 ? decodeBackslashes(word) : decodePercent(word, useUTF8);
}

std::string decodeName(const std::string& word, int protocolVersion, bool useUTF8) {
  // With useUTF8 off, "%DC" decodes to the lone byte DC, which is not valid UTF-8 and so becomes
  // C3 9C; "%C3%9C" already is valid and stays.
  return asUTF8(decodeArgument(word, protocolVersion, useUTF8));
}

std::string escapeBytes(const std::string& name) {
  std::string out;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    // The range starts at 33, so a blank is escaped too and the name stays one word.
    if (c >= 33 && c <= 126 && c != '%')
      out += ch;
    else
      out += strprintf("%%%02X", c);
  }
  return out;
}

std::string escapeName(const std::string& name) {
  std::string out;
  const size_t n = name.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // Until a whole sequence is recognised the byte stands for itself, so a broken or four-byte
    // sequence is escaped byte by byte.
    unsigned code = c;
    size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF && i + 1 < n && isContinuation(static_cast<unsigned char>(name[i + 1]))) {
      code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && i + 2 < n) {
      unsigned char c1 = static_cast<unsigned char>(name[i + 1]);
      unsigned char c2 = static_cast<unsigned char>(name[i + 2]);
      // E0 needs A0..BF second (shorter forms are overlong); E1..EF any
      // continuation byte.
      bool second = c == 0xE0 ? (c1 >= 0xA0 && c1 <= 0xBF) : isContinuation(c1);
      if (second && isContinuation(c2)) {
        // For E2 82 AC this is 2000 + 80 + 2C in hex, so the name shows "%u20AC".
        code = ((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
        len = 3;
      }
    }
    if (len == 1 && c >= 33 && c <= 126 && c != '%')
      out += static_cast<char>(c);
    else if (code > 255)
      out += strprintf("%%u%04X", code);
    else
      out += strprintf("%%%02X", code);
    i += len;
  }
  return out;
}

bool leadingDecimal(const std::string& text, int64_t& value) {
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !isdigit(static_cast<unsigned char>(text[i]))) return false;
  // Accumulated as a negative number, which reaches INT64_MIN.
  int64_t n = 0;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
    int digit = text[i] - '0';
    // Tests before multiplying, as signed overflow is undefined. The division rounds toward zero:
    // with n at -922337203685477580 a digit 8 still fits, a 9 is refused.
    if (n < (INT64_MIN + digit) / 10) return false;
    n = n * 10 - digit;
  }
  if (!negative) {
    // The magnitude of INT64_MIN has no positive counterpart, so it is accepted only with a minus
    // sign.
    if (n == INT64_MIN) return false;
    n = -n;
  }
  // Written only on success; after false the caller's variable is unchanged.
  value = n;
  return true;
}

std::string replyText(std::string text) {
  text = truncated(std::move(text), kMaxReply);
  size_t nl = text.find('\n');
  // Erases the line feed and all after it, so a reply cannot spill into a second protocol line.
  if (nl != std::string::npos) text.erase(nl);
  return text;
}

}  // namespace kelvane
