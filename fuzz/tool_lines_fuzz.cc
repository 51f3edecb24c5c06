// The output lines of the other tools, one at a time: the copying tool's
// table of contents and progress, growisofs with its image tool's progress,
// capacities and failures, the image tool's own lines and the verify tool's
// progress.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/Exception.h"
#include "engine/Cdrdao.h"
#include "engine/GrowisofsParser.h"
#include "engine/Mkisofs.h"
#include "engine/Verify.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  DiscInfo disc;
  disc.blocksTotal = input.ConsumeIntegral<int>();
  disc.blocksCurrent = input.ConsumeIntegral<int>();
  disc.blocksRemaining = input.ConsumeIntegral<int>();
  const std::string text = input.ConsumeRemainingBytesAsString();

  Cdrdao cdrdao("cdrdao", &disc);  // never started: only its parser is used
  GrowisofsParser growisofs(disc, "/dev/sr0");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    cdrdao.parseLine(line);
    try {
      (void)growisofs.parseLine(line);
    } catch (const Exception&) {
    }
    (void)protocolText(growisofs.capacity());
    Mkisofs::Line image = Mkisofs::parseLine(line);
    if (image.percent && !std::isfinite(*image.percent)) abort();
    if (auto mb = Verify::progressMB(line)) (void)Verify::percent(disc, *mb);
  }
  return 0;
}
