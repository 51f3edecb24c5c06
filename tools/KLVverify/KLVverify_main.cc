// KLVverify: compares a written disc with its source.
//   KLVverify [maxSpeed=N] source device
// source: a directory, an image file or a master disc's device. Prints
// "<n> MB compared" progress lines, one "error: ..." line per difference and
// a last line that sums up; exits 0 when the disc matches.
#include <cstdio>
#include <string>

#include "KLVverify/Verifier.h"

int main(int argc, char** argv) {
  using kelvane::klvverify::Verifier;
  Verifier::Options options;
  std::string source, device, error;
  if (!Verifier::parseArgs(argc, argv, &options, &source, &device, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Verifier verifier([](const std::string& line) { printf("%s\n", line.c_str()); });
  return verifier.run(source, device, options);
}
