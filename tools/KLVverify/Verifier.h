// Verifier: compares a written disc with its source and reports what it
// finds as text lines: "<n> MB compared" progress lines, one "error: ..."
// line per difference or read error, and a last line that sums up. Sources:
// a directory (every file under it against the file of the same path in the
// disc's ISO 9660 file system), an image file (byte for byte) or a master
// disc's device (its data track, byte for byte). One object per run, used
// by one thread.
#pragma once

#include <functional>
#include <string>

#include "base/UniqueFd.h"

namespace kelvane::klvverify {

class Verifier {
 public:
  static constexpr long long kSector = 2048;
  /// After this many error lines the comparison stops.
  static constexpr int kMaxErrors = 100;

  /// Where the disc's last session starts (sectors); -1: ask the device
  /// (a CD drive), else 0.
  struct Options {
    int maxSpeed = 0;  // 0: the drive's own speed
    long long sessionStart = -1;
    long long sourceSessionStart = 0;  // for a master disc's device
    /// The source is a master disc even though it is not a device (the
    /// simulated drives keep their discs in files).
    bool sourceIsDisc = false;
    /// First a line "volume ID <text>" with the disc's volume identifier,
    /// then after each file of a directory source, a line "sha256 <digest>
    /// <path>" with the digest of the file's data as read from the disc
    /// ("\" and line feeds in the path as "\\" and "\n").
    bool digests = false;
  };

  /// lines: receives every output line (without its line end).
  explicit Verifier(std::function<void(const std::string&)> lines) : out_(std::move(lines)) {}

  /// Compares source with the disc in device. Returns the exit status: 0 the
  /// disc matches, 1 differences or read errors were found, 2 the comparison
  /// could not be made (the last line says why).
  int run(const std::string& source, const std::string& device, const Options& options);
  /// The same with the disc's device already open as disc, and a master
  /// disc's device open as sourceDevice when the source is one (else none:
  /// the source is opened by name).
  int runOn(const std::string& source, UniqueFd disc, UniqueFd sourceDevice, const Options& options);

  int errors() const { return errors_; }

  /// The command line: optional "maxSpeed=%d", optional "sha256", source,
  /// device. False (and
  /// the usage text in *error) when it does not fit.
  static bool parseArgs(int argc, char** argv, Options* options, std::string* source, std::string* device,
                        std::string* error);

 private:
  int compareTree(const std::string& source, int discFd, long long sessionStart, bool digests);
  int compareBytes(int sourceFd, long long sourceOffset, long long length, int discFd,
                   const std::string& what);
  /// One error line; false once kMaxErrors have been reported.
  bool error(const std::string& text);
  /// Counts compared bytes and prints a progress line per whole megabyte.
  void progress(long long bytes);
  int summary();

  std::function<void(const std::string&)> out_;
  int errors_ = 0;
  long long compared_ = 0;
  long long reportedMB_ = 0;
};

}  // namespace kelvane::klvverify
