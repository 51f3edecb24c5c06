// isoFiles: a test's view of a disc image, extracted with bsdtar (a reader
// of its own, not the server's code) into a directory of the test's.
#pragma once

#include <map>
#include <string>

namespace kelvane::testing {

/// Which of a disc's name spaces is read: Rock Ridge (what Linux shows,
/// ISO 9660 when there is none) or Joliet (what Windows and macOS show).
enum class IsoNames { kRockRidge, kJoliet };

/// Extracts iso into dir (made if missing) and returns every regular file,
/// relative path -> contents, and with withDirectories every directory too,
/// as its path and "/" -> "". A failed extraction is a test failure.
std::map<std::string, std::string> isoFiles(const std::string& iso, const std::string& dir,
                                            bool withDirectories = false,
                                            IsoNames names = IsoNames::kRockRidge);

}  // namespace kelvane::testing
