// Cdrecord: one run of cdrecord, a Process whose every output line is
// parsed as it is read (CdrecordParser), plus the argument lists of every
// use the server makes of cdrecord. Lives on the stack of one operation of a
// connection thread; the attached DiscInfo belongs to that connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/CdText.h"
#include "engine/CdrecordParser.h"
#include "engine/DiscInfo.h"
#include "process/Process.h"

namespace kelvane {

struct ToolJob;

/// The configuration values that shape cdrecord's writing arguments.
struct CdrecordSettings {
  std::string cdrecordArgs;         // extra words for writing and copying
  std::string overburnSupportArgs;  // words added when overburning
  bool burnProof = false;
  bool laser = true;             // off: every write is a simulation
  std::optional<int> gracetime;  // nullopt while the item is unset
  bool imageOnTheFly = true;
};

/// One write: the connection's options and what is to be written.
struct CdrecordWriteOptions {
  std::string device;  // SCSI address given after "dev="
  int speed = 4;
  bool overburn = false;
  bool simulate = false;  // the client switched the laser off
  bool closeCD = false;
  bool dao = false;                 // disc-at-once for audio tracks
  bool dataSession = false;         // the first track is a directory
  int imageExtents = 0;             // data session on the fly: 2048-byte blocks
  std::string imageFile;            // data session from the spool image
  std::vector<std::string> tracks;  // otherwise: the track files in order
  /// Audio tracks: the CD-TEXT to write (nothing when empty), from the
  /// ".inf" files cdrecord reads in cdTextDir (CdTextFiles).
  CdText cdText;
  std::string cdTextDir;
};

class Cdrecord : public Process {
 public:
  /// program: cdrecordPath; disc: receives the disc facts, may be null and
  /// must outlive this object.
  Cdrecord(std::string program, DiscInfo* disc);

  /// Process::readLine, then the line is parsed (which may throw; a prompt
  /// that must not be answered stops the tool first).
  std::optional<std::string> readLine(int timeoutSeconds) override;

  CdrecordParser& parser() { return parser_; }
  const CdrecordParser& parser() const { return parser_; }
  std::optional<std::string> failureText() const { return parser_.failureText(); }
  std::optional<CdrecordParser::Failure> failure() const { return parser_.failure(); }

  // Argument lists (after the program), one per use.
  /// Writing a session: data image (on the fly from stdin, or the spool
  /// image) or track files.
  static std::vector<std::string> writeArgs(const CdrecordSettings& settings,
                                            const CdrecordWriteOptions& options);
  /// True when a write of options carries CD-TEXT: audio tracks (the first
  /// is a ".wav") with some text and a directory for its files.
  static bool writesCdText(const CdrecordWriteOptions& options);
  /// Copying a data CD from a reader's raw device (no overburn words).
  static std::vector<std::string> copyArgs(const CdrecordSettings& settings,
                                           const CdrecordWriteOptions& options,
                                           const std::string& readerRawDevice);
  /// Blanking with mode "all", "fast", "session" (or "help").
  static std::vector<std::string> blankArgs(const CdrecordSettings& settings, const std::string& device,
                                            const std::string& mode, int speed);
  static std::vector<std::string> ejectArgs(const std::string& device);
  static std::vector<std::string> loadArgs(const std::string& device);
  static std::vector<std::string> tocArgs(const std::string& device);
  static std::vector<std::string> atipArgs(const std::string& device);
  static std::vector<std::string> msinfoArgs(const std::string& device);
  /// Inquiry; with trace the SCSI command trace of TEST UNIT READY too.
  static std::vector<std::string> inqArgs(const std::string& device, bool trace);
  static std::vector<std::string> scanbusArgs();
  static std::vector<std::string> versionArgs();
  static std::vector<std::string> helpArgs();

 private:
  CdrecordParser parser_;
};

// The writing steps of a burn. Each runs on the connection's thread, reports
// through job.reporter, keeps job.writer's status entry up to date and throws
// Exception with the user's text on failure; the tools are killed and reaped
// whenever a step is left early.

/// Writes the session (image on the fly from mkisofs, the spool image or the
/// track files). Throws the failure text, "unknown cdrecord error" or one of
/// the parser's texts ("may not fit", "restartWithoutMulti", ...).
void run_cdrecord2(ToolJob& job);
/// run_cdrecord2, once more as a closing write when a multisession write has
/// no room left (job.write.closeCD is then set: the caller keeps it as the
/// connection's close-disc option); "perhaps a DVD+RW" becomes
/// "Invalid medium!".
void writeCD(ToolJob& job);
/// Copies the data CD in the reader (its raw device) to the writer.
void run_cdrecordCopy(ToolJob& job, const std::string& readerRawDevice);
/// Blanks the disc with mode ("all", "fast", "session"; "help" fails),
/// reporting estimated progress once a second.
void run_cdrecordBlank(ToolJob& job, const std::string& mode);

// The medium checks on the reserved writer (job.write.device).

/// True when the writer holds no usable disc: asks up to 20 times with the
/// TEST UNIT READY trace, waiting while the drive becomes ready; with
/// ejectIfAbsent opens the tray of an empty drive so the user sees it.
bool noDisc(ToolJob& job, bool ejectIfAbsent);
/// The same for the drive at device (a copy's reader waiting for its master).
bool noDiscIn(ToolJob& job, const std::string& device, bool ejectIfAbsent);
/// job.disc.blank: whether the TOC lists no track.
void readTOC(ToolJob& job);
/// job.disc.erasable and manufacturerIndex from the ATIP.
void readATIP(ToolJob& job);
/// job.disc.sessionStart and nextWritableAddress (0 and 0 for a disc
/// without sessions); reports "msinfo %d %d" in kilobytes. Throws
/// "invalid session offset".
void readMsinfo(ToolJob& job);
/// Opens / closes the tray of the drive at device; the result is ignored.
void ejectDrive(const ToolJob& job, const std::string& device);
void loadDrive(const ToolJob& job, const std::string& device);

}  // namespace kelvane
