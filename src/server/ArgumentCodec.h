// ArgumentCodec: the text rules of the protocol's names. Decoding of the
// escaped arguments of a command line (two schemes, chosen by the
// connection's protocol version), escaping of names sent back in listings,
// and the checks that keep client names inside their directories.
// Pure functions; safe on every thread.
#pragma once

#include <cstdint>
#include <string>

#include "store/EntryNames.h"

namespace kelvane {

/// Decodes one argument word. Protocol 3 and lower: backslash escapes
/// ("\_" is a blank). Protocol 4 and higher: "%XX" and "%uXXXX"; codes from
/// 128 up become UTF-8 when useUTF8 is on (a surrogate, D800 to DFFF,
/// becomes "_"), else one byte (or "_" above 255).
std::string decodeArgument(const std::string& word, int protocolVersion, bool useUTF8);

/// Escapes a name for a listing: printable ASCII other than "%" is copied,
/// everything else is "%XX", or "%uXXXX" above 255. Well-formed two- and
/// three-byte UTF-8 sequences count as one character each.
std::string escapeName(const std::string& name);

/// Escapes a name byte by byte: printable ASCII other than "%" is copied,
/// every other byte is "%XX". Protocol 4 with useUTF8 off decodes it into
/// the same bytes.
std::string escapeBytes(const std::string& name);

/// Decodes an argument that is a name (of a file, directory, session,
/// project, link source or boot image, or a volume ID) into the one
/// encoding names have inside the server, UTF-8: decodeArgument, then a
/// result that is no valid UTF-8 is read as Latin-1 (what useUTF8 off
/// gives for "%XX" codes 128 to 255, and any raw byte of an older client).
/// Bytes that form valid UTF-8 stay as they are, so a client that sends
/// the bytes of a UTF-8 name one by one keeps its name.
std::string decodeName(const std::string& word, int protocolVersion, bool useUTF8);

/// Reads a leading decimal number the way the protocol has always read its
/// numbers ("%d": blanks, an optional sign, digits; the rest is ignored).
/// False when there is no digit or the value does not fit in 64 bits.
bool leadingDecimal(const std::string& text, int64_t& value);

/// Longest reply text.
constexpr size_t kMaxReply = 8191;
/// A reply's text as the wire carries it (a protocol line, an API answer):
/// at most kMaxReply bytes, ended at its first line feed.
std::string replyText(std::string text);

}  // namespace kelvane
