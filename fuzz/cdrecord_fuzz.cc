// cdrecord's output, one line at a time, through the parser that follows a
// run: traces with sense data, capacities, progress, prompts, and the hints
// sent to the client after each line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/Exception.h"
#include "engine/CdrecordParser.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  DiscInfo disc;
  int stops = 0;
  CdrecordParser parser(&disc, [&stops] { ++stops; });
  parser.setOverburnAllowed(size % 2 == 1);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    try {
      parser.parseLine(text.substr(pos, end - pos));
      switch (parser.lineKind()) {
        case CdrecordParser::kCapacityLine:
          (void)protocolText(cdrecordCapacity(disc));
          break;
        case CdrecordParser::kProgressLine:
          (void)protocolText(cdrecordProgress(parser));
          (void)cdrecordProgressPercent(parser);
          break;
        default:
          break;
      }
    } catch (const Exception&) {
      // a line that ends the run; the parser goes on for the next one
    }
    pos = end + 1;
  }
  (void)parser.failureText();
  (void)parser.unitReady();
  (void)parser.mediumAbsentOrReady();
  return 0;
}
