/*
 * Fills 16 bytes from getrandom, going on after short reads and signal interruptions, then writes
 * each byte as two lowercase digits, high half first, so 0x3f becomes "3f".
 */
#include "web/TokenTable.h"

#include <sys/random.h>

#include <cerrno>

#include "base/Exception.h"

namespace kelvane {

std::string newRandomToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Exception::fromErrno("getrandom");
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

}  // namespace kelvane
