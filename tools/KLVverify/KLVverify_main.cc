// KLVverify: compares a written disc with its source.
//   KLVverify [maxSpeed=N] source device
// source: a directory, an image file or a master disc's device. Prints
// "<n> MB compared" progress lines, one "error: ..." line per difference and
// a last line that sums up; exits 0 when the disc matches.
#include <cstdio>
#include <string>

#include "KLVverify/RootAccess.h"
#include "KLVverify/Verifier.h"
#include "base/Exception.h"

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
  // Run from the set-user-id copy by the daemon's group: root only opens
  // the drives, and only drives; the source is the caller's business.
  using kelvane::klvverify::RootAccess;
  if (RootAccess::startedPrivileged()) {
    RootAccess::Opened opened;
    try {
      opened = RootAccess::open(source, device, RootAccess::isOpticalDrive);
    } catch (const kelvane::Exception& e) {
      printf("%s\n", e.message().c_str());
      return 2;
    }
    if (!opened.disc) return verifier.run(source, device, options);  // had no root to use
    return verifier.runOn(source, std::move(opened.disc), std::move(opened.source), options);
  }
  return verifier.run(source, device, options);
}
