// The rules for names a client chooses for what it stores (files in a
// session, projects, its own directory under logDir and homeDir): none may
// climb out of where it is kept. Plain functions; any thread.
#pragma once

#include <string>

namespace kelvane {

/// True when no "/"-separated component of name is exactly "..".
bool nameIsConfined(const std::string& name);

/// Throws "file name contains /../" when nameIsConfined(name) is false.
void checkName(const std::string& name);

/// Makes a client-chosen name usable as exactly one directory entry: every
/// "/" becomes "_", and a result that is empty, "." or ".." has each of its
/// characters replaced by "_" (an empty name becomes "_").
std::string pathComponent(const std::string& name);

}  // namespace kelvane
