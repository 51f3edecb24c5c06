// KLVverify-dummy: the verify tool for the simulated drives. A device text
// that names a simulated drive ("/dev/sr1", "0,1,0") stands for the disc in
// that drive, which the drive set keeps as an image file; everything else is
// compared exactly as KLVverify does.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "KLVverify/Verifier.h"
#include "base/Exception.h"
#include "vdrive/DriveSet.h"
#include "vdrive/RealTool.h"

namespace {

using kelvane::klvverify::Verifier;
using kelvane::vdrive::DriveSet;
using kelvane::vdrive::RealTool;
using kelvane::vdrive::VirtualDrive;

/// The image of the disc in the simulated drive named by text, or false
/// when text names none (a path that exists is never taken for a drive).
bool resolve(const DriveSet& drives, const std::string& text, std::string* image, long long* sessionStart) {
  struct stat st;
  if (stat(text.c_str(), &st) == 0 && !S_ISBLK(st.st_mode)) return false;
  int index = drives.find(text);
  if (index < 0) return false;
  VirtualDrive d = drives.read(index);
  if (d.trayOpen || !d.disc) throw kelvane::Exception("no disc in the simulated drive " + d.address);
  if (d.disc->blank()) throw kelvane::Exception("the disc in the simulated drive " + d.address + " is blank");
  *image = d.imagePath();
  // A DVD+RW's file system grows in place: its descriptors stay at sector 16.
  *sessionStart = d.disc->kind == kelvane::vdrive::MediumKind::DvdPlusRw ? 0 : d.disc->lastSessionStart();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Verifier::Options options;
  std::string source, device, error;
  if (!Verifier::parseArgs(argc, argv, &options, &source, &device, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A simulated tool needs no privileges: the drive set and the sources
  // belong to the caller. A set-user-id copy gives its rights up for good.
  if (RealTool::startedPrivileged() && !RealTool::dropPrivileges()) {
    printf("KLVverify-dummy: cannot give up the privileges of a set-user-id copy\n");
    return 2;
  }
  try {
    DriveSet drives(DriveSet::defaultDir());
    std::string image;
    long long start = 0;
    if (resolve(drives, source, &image, &start)) {
      source = image;
      options.sourceIsDisc = true;
    }
    if (resolve(drives, device, &image, &start)) {
      device = image;
      options.sessionStart = start;
    }
  } catch (const kelvane::Exception& e) {
    printf("%s\n", e.message().c_str());
    return 2;
  }
  Verifier verifier([](const std::string& line) { printf("%s\n", line.c_str()); });
  return verifier.run(source, device, options);
}
