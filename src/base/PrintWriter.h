// PrintWriter: an unbuffered writer on its own duplicate of a descriptor
// (a socket) that never waits longer than a set time for the peer to take
// data; on an encrypted connection it writes through the session's Channel
// with the same wait. Pages are sent through it. Used by one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/UniqueFd.h"

namespace kelvane {

class Channel;

class PrintWriter {
 public:
  static constexpr std::chrono::milliseconds kWriteWait{60000};

  /// Duplicates fd (close-on-exec); closing the writer never closes fd.
  /// Throws Exception "PrintWriter::PrintWriter: dup N text" on failure.
  explicit PrintWriter(int fd, std::chrono::milliseconds writeWait = kWriteWait);
  /// Writes on fd itself, which must stay open while the writer writes;
  /// closing the writer leaves it open. Spares the duplicate where the
  /// owner outlives the writer (a page answered on its connection).
  static PrintWriter borrowing(int fd, std::chrono::milliseconds writeWait = kWriteWait);
  /// Writes through channel (nullptr: its descriptor as borrowing() does),
  /// which must outlive the writer.
  static PrintWriter through(Channel* channel, int fd, std::chrono::milliseconds writeWait = kWriteWait);
  /// Hands the descriptor over; the source is left closed.
  PrintWriter(PrintWriter&& other) noexcept = default;
  PrintWriter& operator=(PrintWriter&& other) noexcept {
    if (this != &other) {
      close();  // a borrowed descriptor is left open
      fd_ = std::move(other.fd_);
      owned_ = other.owned_;
      channel_ = other.channel_;
      closedAfter_ = other.closedAfter_;
      writeWait_ = other.writeWait_;
    }
    return *this;
  }
  ~PrintWriter() { close(); }

  /// Writes length bytes from bytes + offset. Throws Exception "timeout"
  /// when the peer takes nothing for the write wait; a failing write (peer
  /// gone) is only logged on the debug channel and ends the write quietly.
  void write(const char* bytes, size_t offset, size_t length);
  void print(std::string_view text) { write(text.data(), 0, text.size()); }
  /// The connection is closed (or shut down for writing) right after this
  /// writer's last write, as after a page: the last bytes that do not fill a
  /// segment wait for the close and leave in one segment with its FIN,
  /// sparing a packet each way. Never for a connection that stays open:
  /// they would wait up to 200 ms.
  void setClosedAfter(bool closedAfter) { closedAfter_ = closedAfter; }
  /// Nothing to do: the writer has no buffer.
  void flush() {}
  void close();

  int getDescriptor() const { return fd_.get(); }

 private:
  PrintWriter(UniqueFd fd, bool owned, std::chrono::milliseconds writeWait)
      : fd_(std::move(fd)), owned_(owned), writeWait_(writeWait) {}

  /// write() through channel_.
  void writeThroughChannel(const char* bytes, size_t length);

  UniqueFd fd_;                 // invalid once closed or handed over
  bool owned_ = true;           // false: fd_ is released, never closed
  Channel* channel_ = nullptr;  // not owned
  bool closedAfter_ = false;
  std::chrono::milliseconds writeWait_;
};

}  // namespace kelvane
