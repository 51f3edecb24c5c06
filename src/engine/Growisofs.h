// Growisofs: DVD+RW writing with growisofs (a new disc with "-Z", a further
// session with "-M", an image written unchanged), formatting with
// dvd+rw-format and blanking with growisofs: the argument lists and the steps
// that run the tools. The steps run on the connection's thread that holds the
// writer; nothing is shared.
#pragma once

#include <string>
#include <vector>

namespace kelvane {

class Config;
struct ToolJob;

/// The configuration values of the DVD+RW tools.
struct DVDSettings {
  std::string growisofsPath = "growisofs";
  std::string formatPath = "dvd+rw-format";  // DVDplusRW_formatPath
  bool laser = true;                         // off: every write is a dry run

  static DVDSettings fromConfig(const Config& config);
};

/// One DVD write: the connection's options and the state of its attempts.
struct DVDWrite {
  std::string rawDevice;       // the writer's device, e.g. "/dev/sr0"
  std::string track;           // the session's first track: a directory or an image
  bool dataTrack = false;      // track is a directory
  bool blankTOC = false;       // start the disc anew and overwrite what is there
  bool format = false;         // format before writing
  bool dvdVideo = false;       // the client asked for a DVD-Video
  bool simulate = false;       // the client switched the laser off
  bool blankDiscSeen = false;  // a failed attempt found the disc blank
  bool closeDisc = false;      // close a DVD-R, DVD+R DL or BD-R after this session
  long blocks = 2295104;       // capacity of the medium chosen, until the tool tells
};

class Growisofs {
 public:
  /// No output line for this long ends a tool.
  static constexpr int kLineTimeout = 120;

  /// The arguments of one write: "-M" or "-Z", the device ("=image" for an
  /// image), "-use-the-force-luke", "-dvd-video", "-dry-run", "-dvd-compat"
  /// (closes the disc), then for a
  /// directory the image tool's arguments (mkisofsArgs, never "-o").
  static std::vector<std::string> writeArgs(const DVDWrite& write, bool laser, bool hasVideoTS,
                                            const std::vector<std::string>& mkisofsArgs);
  /// Blanking: "-Z", the device "=/dev/zero" for mode "all", else the device
  /// and emptyDir (an empty file system), "-use-the-force-luke", "-dry-run".
  static std::vector<std::string> blankArgs(const std::string& rawDevice, const std::string& mode,
                                            const std::string& emptyDir, bool dryRun);
};

/// One growisofs attempt of write (the image tool's arguments from
/// job.image and job.mkisofs). Throws "unable to open <device>", a SCSI
/// error line, "growisofs timeout" or "growisofs failed".
void growisofs(ToolJob& job, const DVDSettings& settings, const DVDWrite& write);
/// Formats the disc with dvd+rw-format; its failure is only logged. Throws
/// "run_DVDplusRW_format timeout".
void run_DVDplusRW_format(ToolJob& job, const DVDSettings& settings, const std::string& rawDevice);
/// Formats when asked, then up to three growisofs attempts: after "unable
/// to open" simply again; with blank TOC or a blank disc seen before, after
/// formatting; else again only when the TOC shows a blank disc (which is
/// then written with "-Z").
void writeDVD(ToolJob& job, const DVDSettings& settings, DVDWrite& write);
/// Blanks a rewritable DVD or BD of discBlocks 2048-byte blocks with
/// growisofs: zeros for mode "all", else an empty file system made from a
/// fresh empty directory under privateDir. Throws "growisofs timeout" /
/// "growisofs failed".
void run_growisofsBlank(ToolJob& job, const DVDSettings& settings, const std::string& rawDevice,
                        const std::string& mode, bool simulate, const std::string& privateDir,
                        long discBlocks);

}  // namespace kelvane
