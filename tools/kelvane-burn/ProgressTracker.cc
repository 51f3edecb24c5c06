/*
 * Turns each server line or upload step into one event for the display, while state_ keeps the
 * stage, percent, detail and disc count between calls. interpret() sorts a line by its prefix,
 * then matches HINT text against fixed words before trying the numeric forms. Stage words go
 * through beginStage(), which wipes percent and detail, so the numbers that follow always belong
 * to the stage last begun. A final line leaves the state as it was.
 */
#include "kelvane-burn/ProgressTracker.h"

#include <cstdio>
#include <cstdlib>

#include "base/Format.h"

namespace kelvane::burn {
namespace {

// A text shorter than the prefix simply doesn't match. On a mismatch rest is left untouched.
bool startsWith(const std::string& text, const char* prefix, std::string* rest = nullptr) {
  size_t n = std::char_traits<char>::length(prefix);
  if (text.compare(0, n, prefix) != 0) return false;
  if (rest) *rest = text.substr(n);
  return true;
}

std::string megabytes(uint64_t bytes) {
  return strprintf("%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

}  // namespace

ProgressTracker::ProgressTracker(Job job, int copies) : job_(job), copies_(copies < 1 ? 1 : copies) {}

std::string ProgressTracker::stageLabel() const {
  std::string label;
  switch (state_.stage) {
    case Stage::kNone:
      return "";
    case Stage::kUpload:
      return "Uploading";
    case Stage::kBlank:
      label = job_ == Job::kBlank ? "Blanking" : "Blanking the TOC";
      break;
    case Stage::kImage:
      label = "Making the image";
      break;
    case Stage::kWrite:
      label = job_ == Job::kCopy ? "Copying" : "Writing";
      break;
    case Stage::kFixate:
      label = "Fixating";
      break;
    case Stage::kVerify:
      label = "Verifying";
      break;
  }
  // The copy number is read at call time, so a newly detected disc changes the label even in
  // mid-stage. Uploading returned earlier and never carries it.
  if (copies_ > 1 && state_.copy > 0) label += strprintf(" (copy %d of %d)", state_.copy, copies_);
  return label;
}

ProgressEvent ProgressTracker::beginStage(Stage stage) {
  state_.stage = stage;
  state_.percent = -1;
  state_.detail.clear();
  return {ProgressEvent::Kind::kStage, ""};
}

ProgressEvent ProgressTracker::progress(double percent) {
  state_.percent = percent < 0 ? 0 : percent > 100 ? 100 : percent;
  return {ProgressEvent::Kind::kProgress, ""};
}

// The total and the stage must both be set before uploaded(0), which divides by the one and checks
// the other. Its progress event is dropped: the caller gets the stage event, with the state
// already at 0%, or at 100% for an empty upload.
ProgressEvent ProgressTracker::startUpload(uint64_t totalBytes) {
  uploadTotal_ = totalBytes;
  ProgressEvent e = beginStage(Stage::kUpload);
  uploaded(0);
  return e;
}

ProgressEvent ProgressTracker::uploaded(uint64_t doneBytes) {
  // A report arriving after another stage has begun must not overwrite that stage's percent.
  if (state_.stage != Stage::kUpload) return {};
  state_.detail = megabytes(doneBytes) + " of " + megabytes(uploadTotal_) + " MB";
  return progress(
      uploadTotal_ == 0 ? 100.0 : 100.0 * static_cast<double>(doneBytes) / static_cast<double>(uploadTotal_));
}

ProgressEvent ProgressTracker::interpret(const std::string& line) {
  using Kind = ProgressEvent::Kind;
  std::string text;
  if (startsWith(line, "OK ") || startsWith(line, "ERR ")) return {Kind::kFinal, line};
  if (startsWith(line, "INFO ", &text)) return {Kind::kMessage, text};
  if (startsWith(line, "CDRECORD ") || startsWith(line, "MKISOFS ") || startsWith(line, "KLVverify "))
    return {Kind::kToolLine, line};
  if (!startsWith(line, "HINT ", &text)) return {};

  // The state words of a job, in the order a burn sends them.
  if (text == "writer reserved") return {Kind::kMessage, "Writer reserved, waiting for a disc"};
  if (text == "CD detected") {
    ++state_.copy;
    std::string msg = "CD detected";
    if (copies_ > 1) msg += strprintf(" (copy %d of %d)", state_.copy, copies_);
    return {Kind::kMessage, msg};
  }
  if (text == "blanking TOC") return beginStage(Stage::kBlank);
  if (text == "making image") return beginStage(Stage::kImage);
  if (text == "image ready") return progress(100);
  if (text == "cdrecord started" || text == "growisofs started" || text == "dvd-format started")
    return beginStage(job_ == Job::kBlank ? Stage::kBlank : Stage::kWrite);
  if (text == "fixating") return beginStage(Stage::kFixate);
  if (text == "CD was closed") return {Kind::kMessage, "CD was closed"};
  if (text == "verifying") return beginStage(Stage::kVerify);

  std::string rest;
  // "rank 2": two places to move up before the drive or slot is ours.
  if (startsWith(text, "rank ", &rest)) return {Kind::kMessage, "Waiting in the queue: " + rest + " ahead"};
  // "percentDone 45.670000" (image, blanking, verifying, DVD writing).
  if (startsWith(text, "percentDone ", &rest)) {
    // During an upload the percent comes from the bytes sent, and before any stage there is
    // nothing to apply it to.
    if (state_.stage == Stage::kNone || state_.stage == Stage::kUpload) return {};
    return progress(std::strtod(rest.c_str(), nullptr));
  }
  // "Track 01: 12 of 300" megabytes written of the whole disc.
  int written = 0, total = 0;
  // %*d skips the track number without counting it, so a full match returns 2. "Track 01: 12 of
  // 300" gives 12 and 300, hence 4%.
  if (std::sscanf(text.c_str(), "Track %*d: %d of %d", &written, &total) == 2) {
    // Beginning the stage again on every Track line would announce it each time, so only the first
    // one outside kWrite does.
    ProgressEvent e = state_.stage == Stage::kWrite ? ProgressEvent{} : beginStage(Stage::kWrite);
    state_.detail = strprintf("%d of %d MB", written, total);
    if (total > 0) {
      progress(100.0 * written / total);
    } else {
      // Set directly, because progress() would clamp -1 to 0 and show a known 0%.
      state_.percent = -1;
    }
    return e.kind == Kind::kStage ? e : ProgressEvent{Kind::kProgress, ""};
  }
  // "KByte 2468": the image's size so far.
  long kbytes = 0;
  // Only the detail changes, as a size says nothing about the share done: 2468 gives "2.4 MB"
  // beside the old percent.
  if (std::sscanf(text.c_str(), "KByte %ld", &kbytes) == 1 && state_.stage == Stage::kImage) {
    state_.detail = strprintf("%.1f MB", kbytes / 1024.0);
    return {Kind::kProgress, ""};
  }
  // "capacity 719694 719694 696166": total, current and free kilobytes.
  long capTotal = 0, capCurrent = 0, capFree = 0;
  if (std::sscanf(text.c_str(), "capacity %ld %ld %ld", &capTotal, &capCurrent, &capFree) == 3)
    return {Kind::kMessage,
            strprintf("Disc capacity %.1f MB, %.1f MB free", capTotal / 1024.0, capFree / 1024.0)};
  return {};
}

}  // namespace kelvane::burn
