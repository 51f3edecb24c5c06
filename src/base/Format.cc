/*
 * Formats, cuts and splits text, and converts hexadecimal digits and code points. The printf
 * helpers share one path: strprintf collects its arguments and vstrprintf does the formatting. The
 * functions keep no shared state and count in bytes, so truncated can cut inside a UTF-8
 * character.
 */
#include "base/Format.h"

#include <cstdio>
#include <cstring>

namespace kelvane {

std::string vstrprintf(const char* fmt, va_list args) {
  va_list copy;
  // The first pass consumes the copy, so args is still unread for the second pass when the text
  // does not fit.
  va_copy(copy, args);
  char small[512];
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n excludes the terminator: 511 characters still fit in small, 512 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), fmt, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string strprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vstrprintf(fmt, args);
  va_end(args);
  return out;
}

std::string truncated(std::string text, size_t max) {
  if (text.size() > max) text.resize(max);
  return text;
}

std::string withoutTrailingBlanks(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of(" \t", pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) words.push_back(text.substr(pos, end - pos));
    // Steps over the separator. After two in a row end equals pos, so the empty word is not
    // stored.
    pos = end + 1;
  }
  return words;
}

std::string errorText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return std::string(strerror_r(errnum, buf, sizeof buf));
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int hexNumberAt(const std::string& text, size_t pos, size_t digits) {
  // Compared by subtraction, since pos + digits could wrap around.
  if (pos > text.size() || digits > text.size() - pos) return -1;
  int value = 0;
  for (size_t k = 0; k < digits; ++k) {
    int d = hexDigitValue(text[pos + k]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

void appendUTF8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    // U+00E9 becomes 0xC3 0xA9: its upper bits, 3, go into the lead byte and its low six, 0x29,
    // into the second.
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace kelvane
