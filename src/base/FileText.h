// FileText: reads a whole file into memory through a close-on-exec
// descriptor, so that a tool started by another thread meanwhile never
// inherits it (a std::ifstream cannot ask for that). Any thread.
#pragma once

#include <optional>
#include <string>

namespace kelvane {

/// The bytes of the file at path; nullopt when it cannot be opened or read.
std::optional<std::string> readFileText(const std::string& path);

}  // namespace kelvane
