// Channel: a layer that a connection's bytes pass through on their way to and
// from its descriptor (an encrypted session). It never waits itself: a call
// that cannot go on says which readiness of the descriptor it needs, and the
// caller waits for it with poll under its own deadline, exactly as it does on
// a plain socket. Owned by the connection's Socket; used by one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace kelvane {

class Channel {
 public:
  /// A receive or transmit that must wait for waitEvents() and be repeated.
  static constexpr long kWouldBlock = -1;

  virtual ~Channel() = default;

  /// The descriptor underneath, to poll on.
  virtual int descriptor() const = 0;
  /// Up to len (> 0) bytes of the peer's data without waiting. Returns the
  /// count, 0 at the end of the data or on an error, or kWouldBlock.
  virtual long receive(char* dst, size_t len) = 0;
  /// Up to len (> 0) bytes without waiting. Returns the count, 0 when the
  /// connection failed, or kWouldBlock (then repeat with the same bytes).
  virtual long transmit(const char* src, size_t len) = 0;
  /// The poll events (POLLIN or POLLOUT) the last kWouldBlock waits for: an
  /// encrypted session may need to send before it can read and vice versa.
  virtual short waitEvents() const = 0;
  /// True when data was received and decoded but not taken yet: the
  /// descriptor then need not become readable for a receive to succeed.
  virtual bool hasPending() const = 0;
  /// Ends the channel's own layer (the session's close note) without
  /// waiting; the descriptor stays open.
  virtual void close() = 0;

  /// Waits until fd shows events or deadline passes (none: no limit).
  /// False when the deadline passed first; a failing poll counts as ready
  /// (the next call reports the problem).
  static bool waitFor(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline);
};

}  // namespace kelvane
