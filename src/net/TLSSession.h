// TLSSession: one encrypted session on a connection's descriptor, server or
// client side, as a Channel: it reads and writes the descriptor without ever
// waiting, and its callers wait with poll under their own deadlines. The
// descriptor stays the connection's (the session never closes it). Owned by
// the connection's Socket (or the client's connection); one thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/Channel.h"
#include "net/TLSContext.h"

typedef struct ssl_st SSL;

namespace kelvane {

class TLSSession : public Channel {
 public:
  /// The server side on fd. prefix: the bytes of the peer's first message
  /// already read from fd (the first-byte decision took them).
  static std::unique_ptr<TLSSession> accept(int fd, std::shared_ptr<const TLSContext> context,
                                            std::string prefix);
  /// The client side on fd; the certificate must name host (a name or an
  /// address) when the context verifies.
  static std::unique_ptr<TLSSession> connect(int fd, std::shared_ptr<const TLSContext> context,
                                             const std::string& host);
  ~TLSSession() override;
  TLSSession(const TLSSession&) = delete;
  TLSSession& operator=(const TLSSession&) = delete;

  /// Runs the handshake until it is done or deadline passes. Throws
  /// Exception with the reason: "TLS handshake timed out", or the library's
  /// or the certificate check's text.
  void handshake(std::chrono::steady_clock::time_point deadline);

  /// "TLSv1.3 TLS_AES_256_GCM_SHA384" once the handshake is done.
  std::string description() const;

  int descriptor() const override { return fd_; }
  long receive(char* dst, size_t len) override;
  long transmit(const char* src, size_t len) override;
  short waitEvents() const override { return events_; }
  bool hasPending() const override;
  void close() override;

  /// What the library reported at the last failure (for the log).
  const std::string& failure() const { return failure_; }

  /// The descriptor as the library's I/O callbacks see it (internal).
  struct Wire;

 private:
  TLSSession(int fd, std::shared_ptr<const TLSContext> context, std::string prefix);
  /// Turns the result r of a library call into kWouldBlock (setting
  /// events_) or 0 (noting the failure).
  long outcome(int r);

  int fd_;
  std::shared_ptr<const TLSContext> context_;
  std::unique_ptr<Wire> wire_;
  SSL* ssl_ = nullptr;
  short events_ = 0;
  bool failed_ = false;  // after a fatal error no close note may be sent
  bool closed_ = false;
  std::string failure_;
};

}  // namespace kelvane
