// Sha256: the SHA-256 digest of a text, for names that must stay unique
// when they are shortened (a long owner's session directories). Pure
// function; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kelvane {

/// The 32-byte digest of data.
std::array<uint8_t, 32> sha256(const std::string& data);

/// The digest as 64 lower-case hexadecimal digits.
std::string sha256Hex(const std::string& data);

}  // namespace kelvane
