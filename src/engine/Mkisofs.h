// Mkisofs: the argument list of the image tool (also handed to growisofs
// for DVD+RW) and the reading of its progress lines. Pure functions, used by
// the image step and the writing steps of a connection thread.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

struct ToolJob;

/// The configuration values the image tool's arguments depend on.
struct MkisofsSettings {
  std::string mkisofsArgs;  // extra words, first
  bool imageOnTheFly = true;
  std::string defaultFilesDir;  // added to every disc when it exists
  std::string organization = "unknown";
};

/// One image: the session's options and the disc's state.
struct MkisofsOptions {
  bool printSize = false;  // only measure the image ("-print-size" first)
  std::string dataTrack;   // the session's data directory
  std::string bootImage;   // file name inside dataTrack; empty: no boot
  bool hfs = false;
  bool joliet = false;
  bool rockRidge = false;
  std::string volumeID;
  bool isCDR = true;  // multisession options apply to CD-R only
  int sessionStart = -1;
  int nextWritableAddress = -1;
  bool blankTOC = false;
  bool hideContents = false;
  std::string imageFile;        // the writer's image file (not on the fly)
  std::string writerDevice;     // the device text cdrecord gets after "dev="
  std::string writerRawDevice;  // e.g. "/dev/sr0"; preferred for "-M" when it exists
  std::string userName = "unknown";
  time_t burnStart = 0;
  // Files of patterns the tool hides from ISO 9660 and Rock Ridge, and
  // from Joliet (DiscNames); empty: none.
  std::string hideList;
  std::string hideJolietList;
};

class Mkisofs {
 public:
  /// The arguments (after the program) in the tool's order: extra words,
  /// boot options, -hfs, -joliet and -joliet-long, -input-charset utf-8
  /// (not with -hfs),
  /// -follow-links, -full-iso9660-filenames, -rational-rock, -verbose,
  /// -gui, -o image, -volid, -p preparer, the hide lists, -C offsets,
  /// -M device, the default files directory, ".".
  /// Looks at the boot image's size and whether defaultFilesDir exists.
  static std::vector<std::string> args(const MkisofsSettings& settings, const MkisofsOptions& options);

  /// Longest preparer text the image tool takes (the ISO 9660 field).
  static constexpr size_t kMaxPreparer = 128;
  /// "Org: %s, User: %s, %s, %s %s" with the organisation, the user, the
  /// burn start time, the product name and version. Passed as plain text;
  /// the user and then the organisation are cut so that it fits
  /// kMaxPreparer, and their control characters become "_".
  static std::string preparer(const std::string& organization, const std::string& user, time_t burnStart);

  /// Whether the tool's error stream is read separately from its standard
  /// output (which then carries the image or the measured size).
  static bool separateErrors(bool imageOnTheFly, bool isDVDplusRW) { return imageOnTheFly && !isDVDplusRW; }

  /// What one output line tells.
  struct Line {
    std::optional<int> totalExtents;  // "Total extents scheduled to be written = %d"
    std::optional<int> imageKBytes;   // "%d extents written": twice the extents
    std::optional<long> kbytes;       // "KByte %ld" hint: twice a leading number
    std::optional<double> percent;    // "12.34% done"
  };
  static Line parseLine(const std::string& line);

  /// Why the tool refused an image, from its last output lines (oldest
  /// first): "two names are the same on the disc: A and B" for a Joliet
  /// or Rock Ridge clash, else the tool's own message without its program
  /// name; empty when no line tells.
  static std::string refusal(const std::vector<std::string>& lines);
};

/// The text of an image failure: "can't make CD-image", and ": " with the
/// reason when the tool gave one.
std::string imageFailure(const std::string& reason);

/// Runs the image tool over the session's data track as the burn would,
/// measuring only, before any drive is reserved: no image, no
/// multisession import. Throws "can't make CD-image: <reason>" or
/// "mkisofs timeout" for whatever the real run would be refused for.
void dryRun_mkisofs(ToolJob& job);

/// The image step of a burn: with image on the fly only measures the image
/// (job.disc.imageExtents), else writes the writer's image file. Reports
/// "KByte" and "percentDone" hints. Throws "mkisofs timeout" (no line for
/// 120 seconds or a failure while reading) or "can't make CD-image".
/// REQUIRES: job.image holds the multisession offsets for a CD-R.
void run_mkisofs(ToolJob& job);

}  // namespace kelvane
