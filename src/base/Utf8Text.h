// Utf8Text: the one encoding of names inside the server is UTF-8. These
// helpers tell valid UTF-8 from other bytes and bring a name that is not
// UTF-8 (a Latin-1 name of an older client or an older session) into it.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>

namespace kelvane {

/// True when text is well-formed UTF-8: no overlong form, no surrogate
/// half, nothing above U+10FFFF.
bool isValidUTF8(const std::string& text);

/// Every byte read as the Latin-1 character of that code.
std::string latin1ToUTF8(const std::string& text);

/// The Latin-1 bytes of UTF-8 text; nullopt when it holds a character
/// above U+00FF or is no valid UTF-8.
std::optional<std::string> utf8ToLatin1(const std::string& text);

/// text itself when it is valid UTF-8, else its Latin-1 reading. A Latin-1
/// name is valid UTF-8 only when it holds sequences such as "Ã©", which
/// real names do not.
std::string asUTF8(const std::string& text);

/// The code points of valid UTF-8 text (asUTF8 first for any other).
std::u32string codePoints(const std::string& text);

/// The longest start of text of at most maxBytes bytes that does not cut a
/// character of valid UTF-8 in two.
std::string cutUTF8(const std::string& text, size_t maxBytes);

}  // namespace kelvane
