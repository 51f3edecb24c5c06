/*
 * Picks title, performer, album and album performer out of raw bytes. AudioTags::read chooses a
 * reader by kind; the readers walk the structure of their format, check or clip the sizes declared
 * there against the bytes left, and pass text through field() to get bounded UTF-8. Where an entry
 * repeats, or a second tag fills gaps through fillFrom, setOnce lets the first non-empty value
 * win. No state is kept between calls, and the views point into the caller's bytes or into a local
 * string.
 */
#include "store/AudioTags.h"

#include <strings.h>

#include <cstdint>
#include <optional>

#include "base/Utf8Text.h"

namespace kelvane {
namespace {

/// Longest field kept from a tag, in bytes; the disc takes far fewer.
constexpr size_t kMaxFieldBytes = 1024;
/// Most frames or comments looked at in one tag.
constexpr int kMaxEntries = 4096;

// The caller must make sure that at + 4 <= b.size(), since b[at] is not checked. The step through
// unsigned char keeps a byte such as 0xFF from spreading its sign into the higher bits.
uint32_t be32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// Lowest byte first, as Ogg and RIFF store their numbers; the caller checks the bounds, as for
// be32.
uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

/// A 28-bit number kept in the low 7 bits of four bytes; nullopt when a
/// high bit is set (no such number).
std::optional<uint32_t> syncsafe(std::string_view b, size_t at) {
  uint32_t n = 0;
  for (size_t i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>(b[at + i]);
    if (c & 0x80) return std::nullopt;
    // Seven bits come from each byte: 00 00 02 01 gives 2 * 128 + 1 = 257.
    n = n << 7 | c;
  }
  return n;
}

/// A field as kept: valid UTF-8 (other bytes read as Latin-1), cut at the
/// first zero, trailing blanks dropped, bounded.
std::string field(std::string text) {
  size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  // A rough cut that limits the work of asUTF8. The exact cut comes after the conversion, because
  // a Latin-1 byte above 0x7F takes two bytes in UTF-8.
  if (text.size() > 4 * kMaxFieldBytes) text.resize(4 * kMaxFieldBytes);
  text = cutUTF8(asUTF8(text), kMaxFieldBytes);
  // Text of nothing but blanks gives npos and ends up empty, so setOnce still accepts a later
  // value.
  size_t end = text.find_last_not_of(" \t\r\n");
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// U+00E9 becomes C3 A9: the top bits go into the lead byte, then six bits into each further byte.
// Surrogates are not filtered here; utf16ToUTF8 replaces them before the call.
void appendUTF8(std::string* out, char32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | c >> 6);
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | c >> 12);
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | c >> 18);
    *out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

/// UTF-16 text up to its first zero unit; bigEndian unless a byte order
/// mark says otherwise. A lone surrogate becomes U+FFFD.
std::string utf16ToUTF8(std::string_view b, bool bigEndian) {
  std::string out;
  size_t i = 0;
  // bigEndian is captured by reference, so a byte order mark found below changes how the units are
  // read from then on.
  const auto unit = [&](size_t at) -> char16_t {
    const auto hi = static_cast<unsigned char>(b[at + (bigEndian ? 0 : 1)]);
    const auto lo = static_cast<unsigned char>(b[at + (bigEndian ? 1 : 0)]);
    return static_cast<char16_t>(hi << 8 | lo);
  };
  if (b.size() >= 2) {
    if (static_cast<unsigned char>(b[0]) == 0xFE && static_cast<unsigned char>(b[1]) == 0xFF) {
      bigEndian = true, i = 2;
    } else if (static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE) {
      bigEndian = false, i = 2;
    }
  }
  // An odd last byte is dropped by i + 1 < b.size(). The length of out is tested before a
  // character is added, so it can pass kMaxFieldBytes by up to three bytes; field() makes the
  // exact cut.
  for (; i + 1 < b.size() && out.size() < kMaxFieldBytes; i += 2) {
    char32_t c = unit(i);
    if (c == 0) break;
    // A high surrogate in the last whole unit has no partner to read, fails this test and becomes
    // U+FFFD in the branch below.
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < b.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i consumes
        // the low half.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else {
        // Just the high unit is consumed, so the one after it is still decoded in its own right.
        c = 0xFFFD;
      }
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUTF8(&out, c);
  }
  return out;
}

/// The text of an ID3v2 text frame: an encoding byte, then the text (of a
/// list of values, the first).
std::string id3Text(std::string_view data) {
  if (data.empty()) return "";
  const auto encoding = static_cast<unsigned char>(data[0]);
  std::string_view text = data.substr(1);
  switch (encoding) {
    case 0:
      // Cutting Latin-1 to kMaxFieldBytes loses nothing that field() would keep, since UTF-8 needs
      // at least one byte per character.
      return field(latin1ToUTF8(std::string(text.substr(0, std::min(text.size(), kMaxFieldBytes)))));
    case 1:
      // Little-endian is the fallback for text without a byte order mark.
      return field(utf16ToUTF8(text, false));
    case 2:
      return field(utf16ToUTF8(text, true));
    case 3:
      // The same limit as the rough cut in field(), applied before the copy so that a huge frame
      // is not copied whole.
      return field(std::string(text.substr(0, std::min(text.size(), 4 * kMaxFieldBytes))));
    default:
      return "";
  }
}

/// Undoes the unsynchronisation of ID3v2 (a zero byte after each 0xFF).
std::string resync(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    out += b[i];
    // FF 00 E0 becomes FF E0. One zero is skipped per FF, so FF 00 00 keeps its second zero.
    if (static_cast<unsigned char>(b[i]) == 0xFF && i + 1 < b.size() && b[i + 1] == '\0') ++i;
  }
  return out;
}

void setOnce(std::string* to, std::string value) {
  if (to->empty()) *to = std::move(value);
}

}  // namespace

void AudioTags::fillFrom(const AudioTags& other) {
  setOnce(&title, other.title);
  setOnce(&performer, other.performer);
  setOnce(&album, other.album);
  setOnce(&albumPerformer, other.albumPerformer);
}

AudioTags AudioTags::read(const std::string& kind, std::string_view head, std::string_view tail) {
  AudioTags tags;
  if (kind == "mp3") {
    tags = readID3v2(head);
    // ID3v2 goes first because ID3v1 has room for just 30 bytes per field; the older tag fills the
    // fields still empty.
    tags.fillFrom(readID3v1(tail));
  } else if (kind == "ogg") {
    tags = readVorbisComments(head);
  } else if (kind == "wav") {
    tags = readRiffInfo(head);
    // The tail is tried when the head gave no field at all; the results of the two are not merged.
    if (tags.empty()) tags = readRiffInfo(tail);
  }
  return tags;
}

// Walks the frames after the 10-byte header until it meets padding, a size that does not fit or
// kMaxEntries. Fields found before such a stop are kept.
AudioTags AudioTags::readID3v2(std::string_view bytes) {
  AudioTags tags;
  // "ID3", version, revision, flags, size (syncsafe, without this header)
  if (bytes.size() < 10 || bytes.substr(0, 3) != "ID3") return tags;
  const int version = static_cast<unsigned char>(bytes[3]);
  const int flags = static_cast<unsigned char>(bytes[5]);
  const std::optional<uint32_t> declared = syncsafe(bytes, 6);
  if (version < 2 || version > 4 || !declared) return tags;
  if (version == 2 && (flags & 0x40)) return tags;  // a compressed 2.2 tag: no known scheme
  // A tag may declare more than the bytes given, as when a large picture outgrows the captured
  // head. The frames that are complete within them are still read.
  std::string_view body = bytes.substr(10, std::min<size_t>(*declared, bytes.size() - 10));
  std::string whole;
  // Before version 4 the whole tag is unsynchronised, so it is restored before frame sizes are
  // used. Version 4 sizes count the bytes as stored, so there the frames are cut out first and
  // restored one by one. The string whole must live as long as body views it.
  if (version < 4 && (flags & 0x80)) {
    whole = resync(body);
    body = whole;
  }
  size_t pos = 0;
  if (version >= 3 && (flags & 0x40)) {  // an extended header comes first
    if (body.size() < 4) return tags;
    // The version 4 size includes its own four bytes and the version 3 size does not, hence the +
    // 4. In 64 bits, 0xFFFFFFFF + 4 cannot wrap; a malformed version 4 size becomes UINT32_MAX and
    // fails the next check.
    const uint64_t size = version == 4 ? syncsafe(body, 0).value_or(UINT32_MAX) : uint64_t{be32(body, 0)} + 4;
    if (size > body.size()) return tags;
    pos = size;
  }
  const size_t idSize = version == 2 ? 3 : 4;
  const size_t headerSize = version == 2 ? 6 : 10;
  for (int n = 0; n < kMaxEntries && pos + headerSize <= body.size(); ++n) {
    const std::string_view id = body.substr(pos, idSize);
    if (id[0] == '\0') break;  // padding
    uint32_t size = 0;
    int format = 0;
    if (version == 2) {
      size = static_cast<uint32_t>(static_cast<unsigned char>(body[pos + 3])) << 16 |
             static_cast<uint32_t>(static_cast<unsigned char>(body[pos + 4])) << 8 |
             static_cast<unsigned char>(body[pos + 5]);
    } else if (version == 3) {
      size = be32(body, pos + 4);
      format = static_cast<unsigned char>(body[pos + 9]);
    } else {
      std::optional<uint32_t> s = syncsafe(body, pos + 4);
      // Without a valid size the start of the next frame is unknown, so the walk ends here.
      if (!s) break;
      size = *s;
      format = static_cast<unsigned char>(body[pos + 9]);
    }
    pos += headerSize;
    // The loop condition keeps pos within body after the header, so the unsigned subtraction
    // cannot wrap.
    if (size > body.size() - pos) break;
    std::string_view data = body.substr(pos, size);
    // Moves on before the format checks, so that their continue goes to the next frame.
    pos += size;
    // Declared outside the branches because data may view it until id3Text has run.
    std::string frame;
    if (version == 3) {
      if (format & 0xC0) continue;                                              // compressed or encrypted
      // The group byte precedes the text and would otherwise be taken for its encoding. The min
      // covers an empty frame, where removing a byte would be undefined.
      if (format & 0x20) data.remove_prefix(std::min<size_t>(1, data.size()));  // group
    } else if (version == 4) {
      if (format & 0x0C) continue;  // compressed or encrypted
      if (format & 0x40) data.remove_prefix(std::min<size_t>(1, data.size()));
      if (format & 0x01) data.remove_prefix(std::min<size_t>(4, data.size()));  // data length
      // The bytes before the text are dropped ahead of resync. The flag of the whole tag counts
      // too, since a version 4 body was not restored above.
      if ((format & 0x02) || (flags & 0x80)) {
        frame = resync(data);
        data = frame;
      }
    }
    std::string* to = nullptr;
    if (id == "TIT2" || id == "TT2") to = &tags.title;
    if (id == "TPE1" || id == "TP1") to = &tags.performer;
    if (id == "TALB" || id == "TAL") to = &tags.album;
    if (id == "TPE2" || id == "TP2") to = &tags.albumPerformer;
    if (to) setOnce(to, id3Text(data));
  }
  return tags;
}

AudioTags AudioTags::readID3v1(std::string_view bytes) {
  AudioTags tags;
  // "TAG", title 30, artist 30, album 30, year 4, comment 30, genre 1
  if (bytes.size() < 128) return tags;
  std::string_view tag = bytes.substr(bytes.size() - 128);
  if (tag.substr(0, 3) != "TAG") return tags;
  // Title at 3, performer at 3 + 30 = 33, album at 63. A value that fills its 30 bytes has no
  // closing zero, so the length is what ends it.
  const auto text = [&](size_t at) { return field(latin1ToUTF8(std::string(tag.substr(at, 30)))); };
  tags.title = text(3);
  tags.performer = text(33);
  tags.album = text(63);
  return tags;
}

// Joins segments until the second packet, the comment header, is complete, then parses it. If the
// bytes end or a page is malformed before that, the result is empty.
AudioTags AudioTags::readVorbisComments(std::string_view bytes) {
  AudioTags tags;
  // Pages: "OggS", version 0, type, granule 8, serial 4, sequence 4, CRC 4,
  // segment count, segment table; the packets of the stream are the
  // segments joined until one shorter than 255 bytes.
  std::string packet;
  int packets = 0;
  std::optional<uint32_t> serial;
  size_t pos = 0;
  for (int pages = 0; pages < kMaxEntries && pos + 27 <= bytes.size() && packets < 2; ++pages) {
    if (bytes.substr(pos, 4) != "OggS" || bytes[pos + 4] != '\0') return tags;
    const uint32_t pageSerial = le32(bytes, pos + 14);
    const size_t segments = static_cast<unsigned char>(bytes[pos + 26]);
    if (pos + 27 + segments > bytes.size()) return tags;
    std::string_view table = bytes.substr(pos + 27, segments);
    size_t data = pos + 27 + segments;
    // The first page's serial chooses the stream. Segments of other streams are not collected, but
    // their lengths still move data along.
    const bool ours = !serial || *serial == pageSerial;
    if (!serial) serial = pageSerial;
    for (size_t s = 0; s < segments && packets < 2; ++s) {
      const size_t length = static_cast<unsigned char>(table[s]);
      if (data + length > bytes.size()) return tags;
      if (ours) {
        packet.append(bytes.substr(data, length));
        // A segment of 255 means that the packet goes on, perhaps on the next page. A packet of
        // 600 bytes is 255 + 255 + 90, and one of 510 needs a closing segment of 0.
        if (length < 255) {
          // Leaving before the clear keeps the second packet; the first is counted and dropped
          // unread.
          if (++packets == 2) break;
          packet.clear();
        }
      }
      data += length;
    }
    if (packets == 2) break;
    size_t pageLength = 0;
    for (char c : table) pageLength += static_cast<unsigned char>(c);
    pos += 27 + segments + pageLength;
  }
  if (packets < 2) return tags;
  // The comment header: 3 "vorbis", vendor length and vendor, count, then
  // each comment's length and "KEY=value"; every length little-endian.
  std::string_view p = packet;
  if (p.size() < 7 + 4 || p[0] != '\x03' || p.substr(1, 6) != "vorbis") return tags;
  size_t at = 7;
  const uint32_t vendor = le32(p, at);
  // At least 11 bytes are known to be there and at is 7, so the subtraction cannot wrap. Comparing
  // before adding keeps at within the packet.
  if (vendor > p.size() - at - 4) return tags;
  at += 4 + vendor;
  if (p.size() - at < 4) return tags;
  const uint32_t count = le32(p, at);
  at += 4;
  // The count is just an upper limit: the loop also ends at kMaxEntries or when no length field is
  // left.
  for (uint32_t i = 0; i < count && i < static_cast<uint32_t>(kMaxEntries) && p.size() - at >= 4; ++i) {
    const uint32_t length = le32(p, at);
    at += 4;
    if (length > p.size() - at) break;
    std::string_view comment = p.substr(at, length);
    at += length;
    size_t eq = comment.find('=');
    if (eq == std::string_view::npos) continue;
    // A copy, because strcasecmp needs a string that ends in a zero.
    const std::string key(comment.substr(0, eq));
    std::string value =
        field(std::string(comment.substr(eq + 1, std::min<size_t>(length, 4 * kMaxFieldBytes))));
    if (strcasecmp(key.c_str(), "TITLE") == 0) setOnce(&tags.title, value);
    if (strcasecmp(key.c_str(), "ARTIST") == 0) setOnce(&tags.performer, value);
    if (strcasecmp(key.c_str(), "ALBUM") == 0) setOnce(&tags.album, value);
    if (strcasecmp(key.c_str(), "ALBUMARTIST") == 0 || strcasecmp(key.c_str(), "ALBUM ARTIST") == 0)
      setOnce(&tags.albumPerformer, value);
  }
  return tags;
}

namespace {

/// The INFO subchunks of a LIST chunk's body after "INFO".
AudioTags infoFields(std::string_view body) {
  AudioTags tags;
  size_t at = 0;
  for (int n = 0; n < kMaxEntries && body.size() - at >= 8; ++n) {
    const std::string_view id = body.substr(at, 4);
    const uint32_t size = le32(body, at + 4);
    at += 8;
    if (size > body.size() - at) break;
    std::string value = field(std::string(body.substr(at, size)));
    if (id == "INAM") setOnce(&tags.title, value);
    if (id == "IART") setOnce(&tags.performer, value);
    if (id == "IPRD") setOnce(&tags.album, value);
    // A size of 5 moves at by 6. If the last pad byte is missing, at lands one past the end, and
    // the next line stops before body.size() - at can wrap.
    at += size + (size & 1);  // chunks are padded to an even size
    if (at > body.size()) break;
  }
  return tags;
}

/// The LIST chunk whose header starts at at, if it is an INFO list.
std::optional<AudioTags> infoChunk(std::string_view b, size_t at) {
  // The caller keeps at <= b.size(), as the subtraction is unsigned. The 12 bytes are the id, the
  // size and "INFO".
  if (b.size() - at < 12 || b.substr(at, 4) != "LIST" || b.substr(at + 8, 4) != "INFO") return std::nullopt;
  const uint32_t size = le32(b, at + 4);
  // The size includes the four bytes of "INFO"; a smaller one would wrap in size - 4.
  if (size < 4) return std::nullopt;
  // A list longer than the bytes is clipped, not refused, so its complete subchunks are still
  // read.
  return infoFields(b.substr(at + 12, std::min<size_t>(size - 4, b.size() - at - 12)));
}

}  // namespace

// Walks the chunks from offset 12 when bytes start a RIFF file, then falls back to a plain search.
// The first INFO list ends the work, even if it holds none of the known fields.
AudioTags AudioTags::readRiffInfo(std::string_view bytes) {
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WAVE") {
    size_t at = 12;
    for (int n = 0; n < kMaxEntries && bytes.size() - at >= 8; ++n) {
      if (std::optional<AudioTags> info = infoChunk(bytes, at)) return *info;
      const uint32_t size = le32(bytes, at + 4);
      // A long data chunk typically ends the walk here.
      if (size > bytes.size() - at - 8) break;  // the rest lies beyond these bytes
      at += 8 + size + (size & 1);
      if (at > bytes.size()) break;
    }
  }
  // The tail of a file starts at an arbitrary offset, so no chunk boundary is known. Audio data
  // may contain "LIST" by chance; without "INFO" eight bytes on, the search resumes one byte
  // later.
  for (size_t at = bytes.find("LIST"); at != std::string_view::npos; at = bytes.find("LIST", at + 1)) {
    if (std::optional<AudioTags> info = infoChunk(bytes, at)) return *info;
  }
  return AudioTags{};
}

}  // namespace kelvane
