// GrowisofsDummy: the DVD writing tool of the simulated drives. It starts a
// DVD anew ("-Z") or adds a session ("-M"), either from an image file
// ("-Z /dev/srN=FILE", "/dev/zero" for blanking) or by running the real
// mkisofs with the arguments it was given, and prints the lines the server
// reads ("Executing 'mkisofs -C ...", "written/total" progress, the
// ":-(" failures). The image lands on the simulated disc. One object per
// process run; single-threaded.
#pragma once

#include <string>
#include <vector>

#include "base/UniqueFd.h"
#include "vdrive/DriveSet.h"

namespace kelvane::vdrive {

class GrowisofsDummy {
 public:
  GrowisofsDummy(DriveSet& drives, std::string programName);
  /// Runs one invocation (arguments without the program); returns the exit status.
  int run(const std::vector<std::string>& args);
  /// The first line of "--version".
  static std::string versionLine();

 private:
  // The invocation as the command line gives it.
  struct Request {
    bool version = false;
    bool append = false;  // -M: add a session; else -Z: start anew
    bool force = false, dryRun = false, compat = false;
    std::string device, imageFile;  // imageFile: "-Z dev=FILE", "/dev/zero" blanks
    int speed = 0;
    std::vector<std::string> mkisofsArgs;
  };
  // What the drive and its disc make of it.
  struct Plan {
    int index = -1;
    VirtualDrive drive;
    bool rw = false;                   // a DVD+RW: rewritten in place
    bool blanking = false;             // zeros, nothing recorded
    long nwa = 0;                      // where the session starts
    std::string mkisofs;               // the real image tool
    std::vector<std::string> command;  // its command line
    long long total = 0;               // bytes to write
    long blocks = 0;
  };

  Request parse(const std::vector<std::string>& args);
  /// Checks drive and disc, prints the "Executing" line.
  Plan plan(const Request& r);
  /// Sizes the session (opening an image file as input) and refuses one that does not fit.
  void measure(const Request& r, Plan& p, UniqueFd& input);
  /// Writes the session onto the disc image; returns the bytes written.
  long long write(const Request& r, const Plan& p, UniqueFd input);
  /// The paced copy with its progress lines and the faults of the write.
  long long copy(const Request& r, const Plan& p, int input, int image, const WriteFaults& faults,
                 bool& wrote);
  static void showNewSession(int image, long nwa);
  /// The closing lines and the new state of the disc.
  void record(const Request& r, const Plan& p, long long done);
  void line(const std::string& text);
  void raw(const std::string& text);

  DriveSet& drives_;
  std::string program_;
};

}  // namespace kelvane::vdrive
