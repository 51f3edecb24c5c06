// The tag readers on arbitrary file contents, as the start and the end of an
// upload (ID3v2, ID3v1, Vorbis comments, WAV INFO), the disc form of what
// they give, and the session's CD-TEXT file: what it writes must read back
// the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/CdText.h"
#include "store/AudioTags.h"
#include "store/SessionCdText.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view tail = bytes.substr(bytes.size() > 4096 ? bytes.size() - 4096 : 0);
  SessionCdText text;
  int track = 0;
  for (const char* kind : {"mp3", "ogg", "wav"}) {
    const AudioTags tags = AudioTags::read(kind, bytes, tail);
    for (const std::string* field : {&tags.title, &tags.performer, &tags.album, &tags.albumPerformer}) {
      const std::string disc = CdText::discText(*field);
      if (disc.size() > CdText::kMaxField) __builtin_trap();
      for (unsigned char c : disc)
        if (c < 0x20 || (c >= 0x7F && c < 0xA1)) __builtin_trap();  // not printable ISO 8859-1
    }
    text.setTags(++track, tags);
  }
  text.set(SessionCdText::Field::kAlbumTitle, 0, std::string(bytes.substr(0, 200)));
  const SessionCdText back = SessionCdText::parse(text.text());
  if (back.text() != text.text()) __builtin_trap();
  (void)SessionCdText::parse(bytes).forTracks(99).onDisc();
  return 0;
}
