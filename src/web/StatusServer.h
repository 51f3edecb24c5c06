// StatusServer: the thread of the status port (statusPortNo). Accepts one
// browser at a time and sends it on to the main port with a redirect. Runs
// detached from startStatus until the process ends; it touches nothing of
// the Status object, only the configuration (read-only).
#pragma once

#include <chrono>
#include <string>

#include "net/Thread.h"

namespace kelvane {

class Config;
class Socket;

class StatusServer : public Thread {
 public:
  /// How long one browser may take to send its request; the port serves
  /// nobody else meanwhile.
  static constexpr std::chrono::milliseconds kRequestWait{10000};

  /// REQUIRES: config outlives the thread (the process-wide one does).
  /// scheme: "http", or "https" when the main port refuses plain browsers.
  explicit StatusServer(const Config& config, std::chrono::milliseconds requestWait = kRequestWait,
                        std::string scheme = "http");

  /// The address a browser is sent to: scheme + "://" + host + ":" + portNo.
  /// Without a Host header the address the browser reached us on is used.
  static std::string mainAddress(const std::string& host, const std::string& localAddress,
                                 int portNo, const std::string& scheme = "http");

 protected:
  /// Listens on statusPortNo and answers every request with the redirect.
  void run() override;

 private:
  void serve(Socket& socket) const;

  const Config& config_;
  std::chrono::milliseconds requestWait_;
  std::string scheme_;
};

}  // namespace kelvane
