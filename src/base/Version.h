// Product name, version and the product constants shown in the greeting, the
// banner and the pages (About page, "@AUTHOR@", "@AUTHORHOME@", "@PROJECTHOME@").
#pragma once

namespace kelvane {

inline constexpr const char* kProductName = "Kelvane";
inline constexpr const char* kVersion = KELVANE_VERSION;

inline constexpr const char* kAuthor = "the Kelvane developers";
inline constexpr const char* kAuthorHome = "https://kelvane.example.org/developers.html";
inline constexpr const char* kProjectHome = "https://kelvane.example.org/";
/// The notice line of the About page, followed there by a link to kAuthorHome;
/// also its key in the translation files.
inline constexpr const char* kNotice = "Free software, written by";

}  // namespace kelvane
