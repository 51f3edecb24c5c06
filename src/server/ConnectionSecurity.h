// ConnectionSecurity: encryption on the main port as the daemon runs it: the
// server context in force (the certificate chain and key, read at the start
// while still root and again on SIGHUP) and whether plain connections are
// refused. Built once at start-up and passed by reference to every
// connection and to the signal thread; never destroyed. mutex_ guards the
// context in force and the key; a connection takes a reference to the
// context when its handshake starts, so a renewal never touches a running
// session (a burn goes on with the certificate it started with).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/Mutex.h"
#include "base/ThreadAnnotations.h"
#include "net/TLSContext.h"

namespace kelvane {

class InputStream;
class Socket;

class ConnectionSecurity {
 public:
  /// The first byte of a TLS handshake record (a ClientHello).
  static constexpr int kHandshakeRecord = 22;

  /// Plain connections only.
  ConnectionSecurity() = default;
  ConnectionSecurity(const ConnectionSecurity&) = delete;
  ConnectionSecurity& operator=(const ConnectionSecurity&) = delete;

  /// Reads the files the settings name (both empty: no TLS) for the server
  /// on port; group is the daemon's, named in advice. Throws Exception (with
  /// advice) when they cannot be used; TLS is then not offered and plain
  /// connections are not refused.
  void configure(const std::string& certificateFile, const std::string& keyFile, bool plainRefused, int port,
                 const std::string& group = "cdwriter");
  /// Takes what from was configured with (the start reads the files as root,
  /// before the services that keep them exist); from is left plain.
  void takeOver(ConnectionSecurity& from);
  /// Checks the key file as the start does (it exists, nobody else may read
  /// it), then reads the certificate chain again, and the key when this
  /// process may read it (else the key read at the start stays). On failure
  /// keeps what was in force and throws. Does nothing without TLS. Returns
  /// the new certificate's description.
  std::string renew();

  bool offersTLS() const;
  /// Plain connections are refused (only while TLS is on offer).
  bool refusesPlain() const { return plainRefused_ && offersTLS(); }
  /// The context in force (nullptr without TLS).
  std::shared_ptr<const TLSContext> context() const;

  /// True when the peer's first byte opens a TLS handshake record.
  /// REQUIRES: in.available() said that input has come.
  static bool opensTLS(InputStream& in);
  /// Puts an encrypted session on the socket and runs its handshake until
  /// deadline. False (the reason logged at level 2) when it fails; the
  /// connection is then to be closed without a word.
  bool startTLS(Socket& socket, std::chrono::steady_clock::time_point deadline) const;
  /// The answer to a plain peer while plain connections are refused: a
  /// protocol client (silent, or a "KLVP" request) gets one ERR line, a
  /// browser a redirect to the same page over https.
  void refusePlain(Socket& socket, bool spoke) const;

 private:
  mutable Mutex mutex_;
  std::shared_ptr<const TLSContext> context_ GUARDED_BY(mutex_);
  TLSContext::Key key_ GUARDED_BY(mutex_);
  // Constant after configure().
  std::string certificateFile_;
  std::string keyFile_;
  std::string group_;
  bool plainRefused_ = false;
  int port_ = 0;
};

}  // namespace kelvane
