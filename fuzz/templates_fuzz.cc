// The translation of pages: a message file and a page text from the input,
// looked up and translated for the languages of an Accept-Language header
// also taken from the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/PathWatch.h"
#include "fuzz/FuzzSupport.h"
#include "web/AcceptLanguage.h"
#include "web/FileCache.h"
#include "web/Templates.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string header = input.ConsumeRandomLengthString(200);
  const std::string messages = input.ConsumeRandomLengthString(4000);
  const std::string key = input.ConsumeRandomLengthString(100);
  const std::string page = input.ConsumeRemainingBytesAsString();

  (void)Templates::lookup(messages, key);

  AcceptLanguage languages;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find_first_of(", ", pos);
    if (end == std::string::npos) end = header.size();
    languages.add(std::string_view(header).substr(pos, end - pos));
    pos = end + 1;
  }
  const auto& dir = fuzz::scratch();
  testing::writeFile(dir.file("messages"), messages);
  static PathWatch watch;
  static FileCache cache(watch);
  Templates templates(dir.path(), cache);
  (void)templates.translate(languages, page);
  (void)Templates::replace(page, key, messages.substr(0, 50));
  return 0;
}
