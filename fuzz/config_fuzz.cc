// The configuration file reader on arbitrary file contents: line pieces,
// the key/value split, every value parser and the device lists. The file
// is rewritten for each input in the scratch directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/Exception.h"
#include "base/Log.h"
#include "config/Config.h"
#include "fuzz/FuzzSupport.h"

using namespace kelvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& dir = fuzz::scratch();
  testing::writeFile(dir.file("greeting"), "");
  testing::writeFile(dir.file("waitForCD"), "insert\n");
  Log::get().setLevel(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string file = fuzz::scratch().file("config");
  testing::writeFile(file, text);
  const std::string home = getenv("HOME") ? getenv("HOME") : "";
  {
    Config config(file);
    if (config.writers.size() > Config::kMaxDevices || config.readers.size() > Config::kMaxDevices) abort();
  }
  // Each line on its own, through the split and the value parsers.
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    auto [key, value] = Config::splitLine(text.substr(pos, end - pos));
    for (auto* parse :
         {+[](const std::string& v) { (void)Config::parseBoolean(v); },
          +[](const std::string& v) { (void)Config::parseItemInteger(v); },
          +[](const std::string& v) { (void)Config::parsePlainInteger(v); },
          +[](const std::string& v) { Config::parseDeviceList(v, [](const std::string&) {}); }}) {
      try {
        parse(value);
      } catch (const Exception&) {
      }
    }
    (void)key;
    pos = end + 1;
  }
  setenv("HOME", home.c_str(), 1);  // "homeDir" sets it
  Log::get().setLevel(0);
  Log::get().setDebug("");
  return 0;
}
