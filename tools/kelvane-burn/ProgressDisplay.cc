/*
 * Turns progress events into terminal or log output. An event passes through show(), which drops
 * it, prints a line or redraws the bar from the tracker's current state. Text lines share print(),
 * which closes an open bar first, so they never land on the bar's row. barOpen_ and lastBar_
 * change together, in show() and endBar().
 */
#include "kelvane-burn/ProgressDisplay.h"

#include "base/Format.h"

namespace kelvane::burn {
namespace {

constexpr int kBarWidth = 30;
constexpr size_t kLabelWidth = 18;

}  // namespace

ProgressDisplay::ProgressDisplay(Mode mode, bool verbose, FILE* out, FILE* err)
    : mode_(mode), verbose_(verbose), out_(out), err_(err) {}

// Moves the cursor off an unfinished bar; out_ must still be open here.
ProgressDisplay::~ProgressDisplay() { endBar(); }

void ProgressDisplay::print(FILE* stream, const std::string& text) {
  endBar();
  fputs(text.c_str(), stream);
  fputc('\n', stream);
  fflush(stream);
}

// Skips print() because show() returns early in machine mode, so no bar can be open.
void ProgressDisplay::serverLine(const std::string& line) {
  if (mode_ != Mode::kMachine) return;
  fputs(line.c_str(), out_);
  fputc('\n', out_);
  fflush(out_);
}

std::string ProgressDisplay::barText(const ProgressTracker& tracker) const {
  const ProgressState& s = tracker.state();
  std::string label = tracker.stageLabel();
  // Pads short labels so the bars line up; longer ones are kept whole and shift the bar.
  if (label.size() < kLabelWidth) label.resize(kLabelWidth, ' ');
  std::string text = label + " [";
  if (s.percent >= 0) {
    // Truncates: 45 percent gives 13 '#' and 17 '-'. Percent must not exceed 100, or the '-' count
    // could go negative before the size_t cast.
    int filled = static_cast<int>(s.percent * kBarWidth / 100.0);
    text += std::string(static_cast<size_t>(filled), '#');
    text += std::string(static_cast<size_t>(kBarWidth - filled), '-');
    text += strprintf("] %3d%%", static_cast<int>(s.percent));
  } else {
    text += std::string(kBarWidth, ' ') + "]  ...";
  }
  if (!s.detail.empty()) text += "  " + s.detail;
  return text;
}

void ProgressDisplay::endBar() {
  if (!barOpen_) return;
  fputc('\n', out_);
  fflush(out_);
  barOpen_ = false;
  lastBar_.clear();
}

void ProgressDisplay::show(const ProgressEvent& event, const ProgressTracker& tracker) {
  using Kind = ProgressEvent::Kind;
  if (mode_ == Mode::kMachine || mode_ == Mode::kQuiet) return;
  switch (event.kind) {
    case Kind::kNothing:
    case Kind::kFinal:
      return;
    case Kind::kMessage:
      print(out_, event.text);
      break;
    case Kind::kToolLine:
      if (verbose_) print(out_, event.text);
      break;
    case Kind::kStage:
      endBar();
      lastTenth_ = -1;
      if (mode_ == Mode::kLines) {
        print(out_, tracker.stageLabel() + " ...");
        // Stops the fallthrough from adding a "0%" line right after the stage start.
        lastTenth_ = 0;
      }
      [[fallthrough]];
    case Kind::kProgress: {
      const ProgressState& s = tracker.state();
      if (mode_ == Mode::kLines) {
        // A jump from 12 to 47 percent prints only "40%"; unknown progress gives -1, which never
        // exceeds lastTenth_.
        int tenth = s.percent < 0 ? -1 : static_cast<int>(s.percent / 10);
        if (tenth > lastTenth_) {
          lastTenth_ = tenth;
          print(out_, strprintf("%s: %d%%", tracker.stageLabel().c_str(), tenth * 10));
        }
        break;
      }
      std::string bar = barText(tracker);
      if (barOpen_ && bar == lastBar_) break;
      // Redraw in place: back to the line start, the bar, clear the rest.
      fputs(("\r" + bar + "\x1b[K").c_str(), out_);
      fflush(out_);
      barOpen_ = true;
      lastBar_ = bar;
      break;
    }
  }
}

void ProgressDisplay::note(const std::string& text) {
  if (mode_ == Mode::kBars || mode_ == Mode::kLines) print(out_, text);
}

void ProgressDisplay::result(const std::string& text) {
  if (mode_ != Mode::kMachine) print(out_, text);
}

void ProgressDisplay::finalLine(const std::string& line) {
  if (mode_ == Mode::kMachine) return;
  // The prefix includes the space, so a bare "OK" goes to err_.
  print(line.compare(0, 3, "OK ") == 0 ? out_ : err_, line);
}

void ProgressDisplay::error(const std::string& text) { print(err_, "kelvane-burn: " + text); }

}  // namespace kelvane::burn
