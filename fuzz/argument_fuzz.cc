// The protocol's name rules on arbitrary words: both decoding schemes with
// and without UTF-8, the escaping of listed names and the confinement
// checks, with the properties the store relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/Exception.h"
#include "server/ArgumentCodec.h"

using namespace kelvane;

namespace {

// Well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate half.
bool isValidUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : 0;
    if (len == 0 || i + len > text.size()) return false;
    unsigned code = len == 1 ? c : len == 2 ? (c & 0x1Fu) : (c & 0x0Fu);
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      code = code << 6 | (cc & 0x3Fu);
    }
    if (len == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string word(reinterpret_cast<const char*>(data), size);
  for (int version : {3, 4}) {
    for (bool utf8 : {false, true}) {
      const std::string decoded = decodeArgument(word, version, utf8);
      // Escapes of any code point give valid UTF-8 (a surrogate half is no
      // character); raw bytes of the word pass as they came.
      bool ascii = true;
      for (char c : word) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      if (version == 4 && utf8 && ascii && !isValidUtf8(decoded)) abort();
      // A listed name is printable ASCII only, whatever it holds.
      for (char c : escapeName(decoded))
        if (c < 33 || c > 126) abort();
      const std::string component = pathComponent(decoded);
      if (component.empty() || component == "." || component == ".." ||
          component.find('/') != std::string::npos)
        abort();
      bool threw = false;
      try {
        checkName(decoded);
      } catch (const Exception&) {
        threw = true;
      }
      if (threw == nameIsConfined(decoded)) abort();
    }
  }
  return 0;
}
