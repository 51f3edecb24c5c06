// The session info file on arbitrary contents; what is written must read
// back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/SessionInfo.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SessionInfo info = SessionInfo::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  SessionInfo again = SessionInfo::parse(info.text());
  if (again.sizeInKBytes != info.sizeInKBytes || again.files != info.files || again.tracks != info.tracks)
    abort();
  return 0;
}
