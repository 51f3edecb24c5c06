// InputStream: a buffered byte reader on a descriptor it does not own, with
// one mark for look-ahead and a timed test whether input is waiting. Once a
// Channel is set (an encrypted session) the bytes come through it, with the
// same waits and deadlines. Owned by one Socket (or by a test); used by one
// thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

class Channel;

class InputStream {
 public:
  /// Reads fd through a buffer of size bytes. fd stays open when destroyed.
  InputStream(int fd, size_t size);
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  /// The next byte (0 to 255), or -1 at the end of the data or on an error.
  int read();
  /// Up to len bytes into dst: what is buffered, else one read of the
  /// descriptor. Returns the count, or -1 at the end of the data or on an
  /// error (0 only when len is 0). Respects a set mark like read(). A read
  /// of at least the buffer's size that finds the buffer empty and no mark
  /// set goes straight into dst.
  long read(char* dst, size_t len);

  /// Remembers the position; at least limit further bytes can be read and
  /// still be given back by reset().
  void mark(size_t limit);
  /// Back to the mark if no more than its limit was read since; otherwise
  /// the mark is dropped and the position stays.
  void reset();

  /// True when a byte is buffered or the descriptor has input before the
  /// deadline (at once when none is set; then the caller's read waits).
  /// False when the deadline passed first. For callers that read the
  /// descriptor themselves once the buffer is empty.
  bool waitForInput();

  /// True when a byte can be read without waiting longer than ms
  /// milliseconds; also true when the wait itself fails (the read reports it).
  bool available(int ms);

  /// From now on a read that finds the buffer empty waits for the
  /// descriptor only until deadline; after it the data counts as ended (-1).
  /// Bounds how long a peer may take to send a request.
  void setDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  void clearDeadline() { deadline_.reset(); }
  /// From now on a read that finds the buffer empty waits at most timeout
  /// for the next bytes (also before a deadline); after it the data counts
  /// as ended. Bounds how long a peer may stall in the middle of a body.
  /// Once a wait has run out under it, the data stays ended (every later
  /// read gives -1 at once) until the time-out is set again or cleared: a
  /// body that stalled is over, whatever reads its caller still makes.
  void setIdleTimeout(std::chrono::milliseconds timeout) {
    idleTimeout_ = timeout;
    idleExpired_ = false;
  }
  void clearIdleTimeout() {
    idleTimeout_.reset();
    idleExpired_ = false;
  }
  /// True when a wait under the idle time-out ran out (the body stalled).
  bool idleExpired() const { return idleExpired_; }
  /// True when a deadline is set and has passed.
  bool deadlinePassed() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }

  /// The next byte without taking it (waiting for it like read()), or -1.
  int peek();

  /// From now on every byte comes through channel, which must outlive the
  /// stream's use. REQUIRES: nothing buffered (see takeBuffered()).
  void setChannel(Channel* channel) { channel_ = channel; }
  /// True once a channel is set: the descriptor's bytes are not the data.
  bool hasChannel() const { return channel_ != nullptr; }
  /// Hands over the bytes read from the descriptor and not yet taken (the
  /// start of a session's handshake) and empties the buffer; drops the mark.
  std::string takeBuffered();

  int getDescriptor() const { return fd_; }
  /// Bytes read from the descriptor and not yet taken.
  size_t buffered() const { return count_ - position_; }

 private:
  /// Makes room (keeping marked bytes) and reads once from the descriptor.
  /// False at the end of the data or on an error.
  bool fill();
  /// Drops what is taken (keeping marked bytes) so that a read has room.
  void makeRoom();
  /// One read of a socket without waiting: 1 when bytes came, 0 at the end
  /// of the data or on an error, -1 when nothing is waiting or fd_ is no
  /// socket.
  int receiveWaiting();
  /// Waits for input until deadline_ (or the idle time-out, whichever comes
  /// first); false when it passed first.
  bool readableBeforeDeadline() const;
  /// Until when a wait for input may last: the deadline or the idle
  /// time-out from now, whichever comes first; nullopt for no limit.
  std::optional<std::chrono::steady_clock::time_point> waitLimit() const;

  /// fill() through the channel.
  bool fillFromChannel();
  /// channelReady() for the data's next bytes, under the deadline and the
  /// idle time-out.
  bool channelReadyForData();
  /// The channel's wait for input, until deadline (none: no limit).
  bool channelReady(std::optional<std::chrono::steady_clock::time_point> deadline);

  int fd_;
  Channel* channel_ = nullptr;  // not owned; nullptr: the descriptor itself
  bool maybeSocket_ = true;     // until a recv says otherwise
  std::vector<unsigned char> buffer_;
  size_t count_ = 0;        // valid bytes in buffer_
  size_t position_ = 0;     // next byte to return
  long markPosition_ = -1;  // -1 when there is no mark
  size_t markLimit_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> idleTimeout_;
  mutable bool idleExpired_ = false;
};

}  // namespace kelvane
