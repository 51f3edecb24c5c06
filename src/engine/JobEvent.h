// JobEvent: one thing a burn, copy or blank job tells its client while it
// runs, as a value: a stage reached, progress, the disc's capacity, a place
// in a queue, or another state text. Each front end renders it its own way:
// protocolText() gives the protocol's "HINT" line, the job API turns the same
// value into its JSON events. Plain values, copied freely between threads.
#pragma once

#include <string>
#include <variant>

namespace kelvane {

/// The steps of a job as the client sees them, in the order they come.
enum class JobStage {
  kWriterReserved,    // "writer reserved": the drive is ours, waiting for a disc
  kDiscDetected,      // "CD detected"
  kBlankingTOC,       // "blanking TOC"
  kMakingImage,       // "making image"
  kImageReady,        // "image ready"
  kCdrecordStarted,   // "cdrecord started"
  kGrowisofsStarted,  // "growisofs started"
  kDvdFormatStarted,  // "dvd-format started"
  kFixating,          // "fixating"
  kVerifying,         // "verifying"
  kDiscClosed,        // "CD was closed": no further session can be added
};

/// How far the running step is.
struct JobProgress {
  enum class Form {
    kPercent,         // "percentDone 42.500000"
    kWholePercent,    // "percentDone 42"
    kTrackMegabytes,  // "Track 01: 120 of 600" (megabytes written of the total)
  };
  Form form = Form::kPercent;
  double percent = 0;  // kPercent and kWholePercent
  int writtenMB = 0;   // kTrackMegabytes
  int totalMB = 0;     // kTrackMegabytes

  static JobProgress percentDone(double percent) { return {Form::kPercent, percent, 0, 0}; }
  static JobProgress wholePercent(int percent) {
    return {Form::kWholePercent, static_cast<double>(percent), 0, 0};
  }
  static JobProgress trackMegabytes(int written, int total) {
    return {Form::kTrackMegabytes, 0, written, total};
  }
  /// The step's percent, whatever the form (a track of 0 MB counts as done).
  double fraction() const;
};

/// The disc's room in kilobytes: "capacity <total> <used> <free>".
struct DiscCapacity {
  long long totalKB = 0;
  long long usedKB = 0;
  long long freeKB = 0;
};

/// The connection's place in a drive queue: "rank <places ahead>".
struct QueueRank {
  int places = 0;
};

/// Any other state text of a job ("msinfo 0 11400", "KByte 2048", "medium
/// DVD+RW"): shown as it is.
struct JobText {
  std::string text;
};

using JobEvent = std::variant<JobStage, JobProgress, DiscCapacity, QueueRank, JobText>;

/// The protocol's words for a stage ("writer reserved").
const char* protocolText(JobStage stage);
/// The text of the "HINT" line the protocol sends for the event.
std::string protocolText(const JobEvent& event);

}  // namespace kelvane
