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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string word(reinterpret_cast<const char*>(data), size);
  for (int version : {3, 4}) {
    for (bool utf8 : {false, true}) {
      const std::string decoded = decodeArgument(word, version, utf8);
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
