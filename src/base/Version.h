// Product name and version shown in the greeting, the banner and the pages.
#pragma once

namespace kelvane {

inline constexpr const char* kProductName = "Kelvane";
inline constexpr const char* kVersion = KELVANE_VERSION;

}  // namespace kelvane
