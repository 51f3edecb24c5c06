// Small text helpers shared by every subsystem.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

namespace kelvane {

/// printf into a std::string. Never pass outside text as fmt.
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* fmt, va_list args);

/// Cuts text to at most max bytes (the old fixed formatting buffers).
std::string truncated(std::string text, size_t max);

/// text without its trailing blanks and tabs (a drive's padded inquiry
/// fields, where they are shown).
std::string withoutTrailingBlanks(std::string text);

/// The words of text split at blanks and tabs (empty words skipped): how
/// configuration texts that add tool arguments become arguments.
std::vector<std::string> splitWords(const std::string& text);

/// strerror(errnum) as a std::string, thread-safe.
std::string errorText(int errnum);

/// The value of a hexadecimal digit (either case), -1 for any other character.
int hexDigitValue(char c);
/// The value of the digits hexadecimal digits at text[pos], -1 when they
/// are not all there or not all digits.
int hexNumberAt(const std::string& text, size_t pos, size_t digits);

/// Appends the UTF-8 form of the code point (below 0x110000; a surrogate
/// half is the caller's to refuse).
void appendUTF8(std::string& out, unsigned code);

}  // namespace kelvane
