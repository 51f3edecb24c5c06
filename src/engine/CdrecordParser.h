// CdrecordParser: understands cdrecord's output lines, one at a time: the
// command trace with its sense data, the disc's capacity and erasability,
// write progress and the prompts that stop a write. Pure (text in, facts
// out); owned by one Cdrecord run and used by its thread only. The facts
// about the disc go to the job's DiscInfo when one is attached.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "base/Exception.h"
#include "engine/DiscInfo.h"
#include "engine/JobEvent.h"

namespace kelvane {

/// The disc has no room for a session after this one: the write is to be
/// made again as the disc's last ("restartWithoutMulti").
class RestartWithoutMulti : public Exception {
 public:
  RestartWithoutMulti() : Exception("restartWithoutMulti") {}
};

/// A write failed on a disc that gave no manufacturer: perhaps no CD at all
/// ("perhaps a DVD+RW").
class PerhapsDVDplusRW : public Exception {
 public:
  PerhapsDVDplusRW() : Exception("perhaps a DVD+RW") {}
};

class CdrecordParser {
 public:
  enum LineKind { kOtherLine = 0, kCapacityLine = 1, kProgressLine = 2 };
  /// SCSI operation code of TEST UNIT READY.
  static constexpr int kTestUnitReady = 0;
  /// Longest sense text kept.
  static constexpr size_t kMaxSenseText = 45;

  /// What the trace told about one SCSI command (by operation code).
  struct Command {
    int senseKey = -1;
    int senseCode = 0;
    int senseQualifier = 0;
    std::optional<std::string> senseText;
    int completions = 0;  // "cmd finished" without sense data
  };

  /// disc: receives the disc facts; may be null; must outlive the parser.
  /// stopTool: called before the parser throws on a prompt that must not be
  /// answered (the write is to be stopped); may be empty.
  explicit CdrecordParser(DiscInfo* disc = nullptr, std::function<void()> stopTool = {});

  /// Parses one line. Throws Exception for the lines that end the run:
  /// "can't read first writable address", "may not fit",
  /// "restartWithoutMulti" (as RestartWithoutMulti), "Hardware error. Try again!" and
  /// "Trying to use high speed medium on low speed writer."
  void parseLine(const std::string& line);

  /// Kind of the line parsed last.
  LineKind lineKind() const { return lineKind_; }

  /// Why a failed run failed: the sense text of the first failed command,
  /// "may not fit", or "perhaps a DVD+RW"; nullopt when none applies.
  std::optional<std::string> failureText() const;
  /// The same with the one case a caller acts on told apart.
  struct Failure {
    std::string text;
    bool perhapsDVDplusRW = false;  // the disc gave no manufacturer: no CD at all
  };
  std::optional<Failure> failure() const;

  /// Megabytes written (finished tracks plus the current one) and announced.
  int writtenMB() const { return finishedTracksMB_ + currentTrackMB_; }
  int totalMB() const { return totalMB_; }
  /// cdrecord's fifo fill in percent from the last progress line.
  int fifo() const { return fifo_; }

  void setOverburnAllowed(bool allowed) { overburnAllowed_ = allowed; }
  bool mayNotFit() const { return mayNotFit_; }

  // TEST UNIT READY as traced by "-inq -V".
  /// Completed at least once without sense data.
  bool unitReady() const;
  /// Sense 4/1: the drive is becoming ready.
  bool becomingReady() const;
  /// Sense code 0x3A: no medium.
  bool mediumAbsent() const;
  /// Sense 0x3A/1 (no medium, tray closed), or completed at least once
  /// without sense data.
  bool mediumAbsentOrReady() const;

  const Command& command(int code) const { return commands_[code]; }
  int firstFailedCode() const { return firstFailedCode_; }

 private:
  bool hasCurrentCode() const { return currentCode_ >= 0 && currentCode_ <= 255; }
  void stopAndThrow(const char* message);

  DiscInfo* disc_;
  std::function<void()> stopTool_;
  std::array<Command, 256> commands_{};
  int firstFailedCode_ = -1;
  int currentCode_ = -1;
  int senseKey_ = 0;
  int senseCode_ = 0;
  int senseQualifier_ = 0;
  bool mayNotFit_ = false;
  bool overburnAllowed_ = false;
  LineKind lineKind_ = kOtherLine;
  int fifo_ = 100;
  int finishedTracksMB_ = 0;
  int currentTrackMB_ = 0;
  int totalMB_ = 0;
  int lastFinishedTrack_ = -1;
};

/// Total, current and free kilobytes after a capacity line. The free space
/// keeps back the lead-in/lead-out overhead.
DiscCapacity cdrecordCapacity(const DiscInfo& disc);

/// Megabytes written of the total after a progress line (the protocol
/// calls it "Track 01" always).
JobProgress cdrecordProgress(const CdrecordParser& parser);
/// The writer's percent after a progress line; 100 when nothing is announced.
int cdrecordProgressPercent(const CdrecordParser& parser);
/// True for the line that starts the fixation ("Fixating...").
bool cdrecordIsFixating(const CdrecordParser& parser, const std::string& line);

/// Seconds a blanking of mode is expected to take (cdrecord prints no
/// progress while blanking), with a margin of a fifth.
int cdrecordBlankExpectedSeconds(const std::string& mode, int writeSpeed, int blocksTotal);
/// Estimated percent after elapsedSeconds; 99 until the tool has finished.
double cdrecordBlankPercent(const std::string& mode, int writeSpeed, int blocksTotal, double elapsedSeconds);

}  // namespace kelvane
