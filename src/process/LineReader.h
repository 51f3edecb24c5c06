// LineReader: splits the output of a child's pipe into lines. A line ends at
// LF, CR or backspace; CR LF and LF LF end one line; backspaces redraw the
// line (tools that rewrite a counter give one line per update). Owned by its
// Process and used by that Process's thread only; it does not own the pipe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kelvane {

class LineReader {
 public:
  /// Size of the read buffer; a full buffer without a line end is a line.
  static constexpr size_t kBufferSize = 4096;
  /// Longest line handed out. Text carried over by backspaces plus a full
  /// read buffer fits; anything beyond is cut so that nothing can overflow.
  static constexpr size_t kMaxLineLength = 2 * kBufferSize - 1;

  /// fd: the pipe end to read; must stay open while the reader is in use.
  explicit LineReader(int fd);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  /// The next line, or nullopt when the output has ended. With
  /// timeoutSeconds > 0 throws Exception "timeout" when the descriptor stays
  /// silent that long; 0 or less waits for ever.
  std::optional<std::string> readLine(int timeoutSeconds);

  /// True when readLine would return without reading the descriptor: a
  /// complete line is buffered or the end of the output has been seen.
  bool hasLine();

 private:
  /// Position of the next line end in the buffer, or kBufferSize when the
  /// buffer is full without one, or -1 when no line is ready.
  long findLineEnd();
  void fill(int timeoutSeconds);
  void consume(size_t count);

  int fd_;
  char buffer_[kBufferSize];
  size_t fill_ = 0;  // bytes waiting in buffer_
  size_t scan_ = 0;  // buffer_[0, scan_) holds no line end
  bool endOfFile_ = false;
  bool skipLineFeed_ = false;    // a CR/LF ended the last line at the buffer's end
  bool afterBackspace_ = false;  // a backspace did, and more may follow
  size_t lineLength_ = 0;        // characters kept in line_ after backspaces
  std::string line_;
};

}  // namespace kelvane
