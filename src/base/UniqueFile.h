// UniqueFile: sole owner of one stdio stream; closes it when destroyed.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace kelvane {

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

using UniqueFile = std::unique_ptr<FILE, FileCloser>;

/// fopen(path, mode); empty when the file cannot be opened (errno says why).
inline UniqueFile openFile(const std::string& path, const char* mode) {
  return UniqueFile(fopen(path.c_str(), mode));
}

}  // namespace kelvane
