// FileText: reads a whole file into memory through a close-on-exec
// descriptor, so that a tool started by another thread meanwhile never
// inherits it (a std::ifstream cannot ask for that); writes all of a text to
// a descriptor; and the file a path names once its links are followed. Any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

/// The bytes of the file at path; nullopt when it cannot be opened or read.
std::optional<std::string> readFileText(const std::string& path);

/// Writes all of bytes to fd, again after a signal or a short write; false
/// when a write fails (errno tells why) or writes nothing.
bool writeAll(int fd, std::string_view bytes);

/// The path of the file that path names, every link followed; path itself
/// when it cannot be resolved (it does not exist, say).
std::string resolvedPath(const std::string& path);

}  // namespace kelvane
