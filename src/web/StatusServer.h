// StatusServer: the thread of the status port (statusPortNo). Sends every
// browser on to the main port with a redirect, each on a thread of a
// connection pool, so that one that stays silent holds up nobody else. Runs
// detached from startStatus until the process ends (and is never destroyed:
// the pool's threads use it); it touches nothing of the Status object, only
// the configuration (read-only).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "net/Thread.h"

namespace kelvane {

class Config;
class Socket;

class StatusServer : public Thread {
 public:
  /// How long one browser may take to send its request.
  static constexpr std::chrono::milliseconds kRequestWait{10000};

  /// REQUIRES: config outlives the thread (the process-wide one does).
  /// scheme: "http", or "https" when the main port refuses plain browsers.
  explicit StatusServer(const Config& config, std::chrono::milliseconds requestWait = kRequestWait,
                        std::string scheme = "http");

  /// The address a browser is sent to: scheme + "://" + host + ":" + portNo.
  /// Without a Host header the address the browser reached us on is used.
  static std::string mainAddress(const std::string& host, const std::string& localAddress, int portNo,
                                 const std::string& scheme = "http");

 protected:
  /// Listens on statusPortNo and answers every request with the redirect.
  void run() override;

 private:
  void serve(Socket& socket) const;
  /// One accepted connection, on a pool thread.
  void serveOne(std::unique_ptr<Socket> socket) const;

  const Config& config_;
  std::chrono::milliseconds requestWait_;
  std::string scheme_;
  mutable std::atomic<int> requests_{0};
};

}  // namespace kelvane
