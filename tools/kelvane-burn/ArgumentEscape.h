// ArgumentEscape: the client's side of the protocol's name rules. Arguments
// are sent percent-escaped (protocol version 4 and later), so that blanks,
// control characters and non-ASCII names reach the server intact; names in
// the server's listings come back escaped and are decoded for display.
// Pure functions; no state.
#pragma once

#include <string>

namespace kelvane::burn {

/// How non-ASCII bytes of a name are sent. Bytes: each byte as "%XX", which a
/// server with useUTF8 off stores unchanged. Unicode: each UTF-8 character as
/// its code point ("%XX" up to 255, "%uXXXX" above), which a server with
/// useUTF8 on turns back into the same UTF-8.
enum class NameEncoding { Bytes, Unicode };

/// The protocol version the client announces; escapeArgument follows its rules.
constexpr int kProtocolVersion = 4;

/// Escapes one argument word: printable ASCII other than "%" is copied,
/// everything else is escaped. Throws Exception for an empty text and, in
/// Unicode mode, for characters above U+FFFF (the protocol has no form for
/// them; Bytes mode carries them).
std::string escapeArgument(const std::string& text, NameEncoding encoding);

/// Decodes a name escaped by the server ("%XX", "%uXXXX") into UTF-8 text for
/// display. Malformed escapes are kept as they are.
std::string unescapeName(const std::string& name);

}  // namespace kelvane::burn
