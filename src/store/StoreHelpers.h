// Path and stream helpers shared by the store, the sessions and the protocol
// commands that fill them. Free functions without state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvane {

class ByteSource;

/// Uploads travel in blocks of this size from the connection to the disk.
inline constexpr size_t kUploadBlockSize = 16384;

/// a + "/" + b, then trailing "/" removed while more than one character is left.
std::string joinPath(const std::string& a, const std::string& b);

/// The spool directory entry of a session: owner "-" name, "/" and "-" of
/// both parts mapped to "_", so the one "-" is the separator and neither
/// part can leave the spool directory. Up to 64 characters this is the name
/// sessions have always had; beyond, the name stays whole and an owner of
/// more than 63 characters is shortened with a digest of it, so every owner
/// and session has its own entry. nullopt when the entry would exceed 255
/// characters.
std::optional<std::string> sessionDirName(const std::string& owner, const std::string& name);

/// What the entries of owner's sessions begin with (the part before the
/// session name, its "-" included).
std::string sessionDirPrefix(const std::string& owner);

/// Creates every missing directory along path, top down, with mode 0700.
/// Failures are not reported here: the following open or stat reports them.
void makeDirs(const std::string& path);

/// Reads and drops up to n bytes in pieces of at most kUploadBlockSize,
/// stopping early at the end of the input. Keeps the command stream in step
/// after a refused upload.
void skipInput(ByteSource& source, int64_t n);

/// Status of path without following a final link; true when it exists.
bool pathExists(const std::string& path);

}  // namespace kelvane
