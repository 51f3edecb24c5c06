/*
 * Unpacks a disc image with bsdtar and reads the resulting tree back from disk into a map.
 */
#include "testing/IsoFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/Daemon.h"

namespace kelvane::testing {

std::map<std::string, std::string> isoFiles(const std::string& iso, const std::string& dir,
                                            bool withDirectories, IsoNames names) {
  std::filesystem::create_directories(dir);
  std::string out;
  std::vector<std::string> argv = {"/usr/bin/bsdtar", "-xf", iso, "-C", dir};
  // Joliet names are reached by turning the Rock Ridge extension off in the reader.
  if (names == IsoNames::kJoliet) {
    argv.push_back("--options");
    argv.push_back("iso9660:!rockridge");
  }
  // A failure is recorded but does not stop the function, so the map then holds whatever was
  // unpacked. Files already in dir are returned too.
  EXPECT_EQ(0, runCommand(argv, &out)) << out;
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (withDirectories && entry.is_directory())
      files[std::filesystem::relative(entry.path(), dir).string() + "/"] = "";
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    files[std::filesystem::relative(entry.path(), dir).string()] = contents.str();
  }
  return files;
}

}  // namespace kelvane::testing
