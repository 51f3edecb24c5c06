// ProgressDisplay: how kelvane-burn shows a run. Bars: one redrawn progress
// bar per stage on a terminal. Lines: plain lines (stage starts, every tenth
// of progress), for logs and pipes. Quiet: only errors and the final line.
// Machine: every server line unchanged and nothing else, for scripts.
// Single-threaded; writes to the two streams it is given.
#pragma once

#include <cstdio>
#include <string>

#include "kelvane-burn/ProgressTracker.h"

namespace kelvane::burn {

class ProgressDisplay {
 public:
  enum class Mode { kBars, kLines, kQuiet, kMachine };

  /// verbose: also show the writing tools' output lines (not in kQuiet).
  ProgressDisplay(Mode mode, bool verbose, FILE* out, FILE* err);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  Mode mode() const { return mode_; }

  /// Every line the server sends; only the machine mode prints it.
  void serverLine(const std::string& line);
  /// What a line or an upload step meant, with the tracker's state after it.
  void show(const ProgressEvent& event, const ProgressTracker& tracker);
  /// A note of the client's own (not in the quiet and machine modes).
  void note(const std::string& text);
  /// A result the user asked for (a listing line); all modes but machine.
  void result(const std::string& text);
  /// The final line of the run ("OK cdrecord success", "ERR ..."): OK lines
  /// to the output, ERR lines to the error stream; not in machine mode,
  /// where the line was already printed.
  void finalLine(const std::string& line);
  /// An error of the client's own: always, on the error stream.
  void error(const std::string& text);

 private:
  void endBar();
  std::string barText(const ProgressTracker& tracker) const;
  void print(FILE* stream, const std::string& text);

  Mode mode_;
  bool verbose_;
  FILE* out_;
  FILE* err_;
  bool barOpen_ = false;  // a bar is drawn on the current terminal line
  std::string lastBar_;   // what it shows, to redraw only on change
  int lastTenth_ = -1;    // kLines: the last tenth of progress printed
};

}  // namespace kelvane::burn
