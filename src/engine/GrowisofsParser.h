// GrowisofsParser: reads the output lines of one growisofs run (its own
// lines and those of the image tool it runs) into the disc's capacity, the
// progress hints and the failures. Pure: lines in, hints and facts out. One
// object per run, on the connection's thread; the DiscInfo belongs to that
// connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "engine/DiscInfo.h"
#include "engine/JobEvent.h"

namespace kelvane {

/// A growisofs run that failed in a way the writer's retry tells apart.
/// The message is what the client sees; the kind is what decides.
class GrowisofsFailure : public Exception {
 public:
  enum class Kind {
    kCannotOpen,  // the writer could not be opened (no disc yet, say)
    kNoRoom,      // the session is larger than the room left on the disc
    kDriveError,  // a SCSI error or a failed exit
  };
  GrowisofsFailure(Kind kind, const std::string& message) : Exception(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class GrowisofsParser {
 public:
  /// The start of the refusal of a session larger than the room on the disc.
  static constexpr const char* kNoRoom = "The session does not fit on the disc";

  /// What one line asks the caller to do.
  struct Outcome {
    std::vector<JobEvent> events;                   // for the client, in order
    std::optional<int> percent;                     // the writer's new percent
    std::vector<std::pair<int, std::string>> logs;  // level and text
  };

  /// disc: blocks total/current/remaining and image KBytes are updated;
  /// rawDevice names the writer in "unable to open" failures.
  GrowisofsParser(DiscInfo& disc, std::string rawDevice) : disc_(disc), rawDevice_(std::move(rawDevice)) {}

  /// Reads one line. Throws GrowisofsFailure: kCannotOpen with "unable to
  /// open <device>" when the writer cannot be opened, kDriveError with the
  /// line itself for SCSI errors, and kNoRoom with "The session does not
  /// fit on the disc: ..." when the tool finds too little room.
  Outcome parseLine(const std::string& line);

  /// The progress sent for the image tool's percentage f: after a "-C"
  /// line the first value becomes the base that counts as 0.
  double imagePercent(double f);

  /// The disc's total, used and remaining room in kilobytes.
  DiscCapacity capacity() const;

 private:
  DiscInfo& disc_;
  std::string rawDevice_;
  double base_ = 0;
  bool basePending_ = false;
};

}  // namespace kelvane
