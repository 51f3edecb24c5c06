// ProgressTracker: reads what the server says during a job (queue ranks,
// reservation text, state words, percentDone and Track lines) and the
// client's own upload progress, and keeps the stage and percent to show.
// Each line gives one event that tells the display what changed. Pure logic,
// one object per job run; single-threaded.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane::burn {

enum class Stage { kNone, kUpload, kBlank, kImage, kWrite, kFixate, kVerify };

/// Which command the lines belong to: it decides what "cdrecord started" means.
enum class Job { kBurn, kCopy, kBlank, kOther };

struct ProgressEvent {
  enum class Kind {
    kNothing,   // nothing to show (a line for the machine, a listing...)
    kMessage,   // text for the user: reservation text, queue place, states
    kStage,     // a new stage began (the previous one is over)
    kProgress,  // the current stage's percent or detail changed
    kToolLine,  // a line of a writing tool's output (shown when verbose)
    kFinal,     // the command's final OK or ERR line
  };
  Kind kind = Kind::kNothing;
  std::string text;  // the message, the tool line or the final line
};

struct ProgressState {
  Stage stage = Stage::kNone;
  double percent = -1;  // 0..100; -1 while not known
  std::string detail;   // "12 of 300 MB", "3.2 of 8.0 MB", ...
  int copy = 0;         // the disc being written, from 1; 0 before the first
};

class ProgressTracker {
 public:
  ProgressTracker(Job job, int copies);

  /// Interprets one line as the server sent it ("HINT percentDone 45.67").
  ProgressEvent interpret(const std::string& line);
  /// The client begins to send totalBytes of files or tracks.
  ProgressEvent startUpload(uint64_t totalBytes);
  /// doneBytes of them have been sent.
  ProgressEvent uploaded(uint64_t doneBytes);

  const ProgressState& state() const { return state_; }
  int copies() const { return copies_; }
  /// The name of the stage for the user ("Writing", "Making the image"...).
  std::string stageLabel() const;

 private:
  ProgressEvent beginStage(Stage stage);
  ProgressEvent progress(double percent);

  Job job_;
  int copies_;
  uint64_t uploadTotal_ = 0;
  ProgressState state_;
};

}  // namespace kelvane::burn
