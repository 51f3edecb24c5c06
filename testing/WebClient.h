// WebClient: one HTTP exchange with a server on 127.0.0.1 for the web tests.
// Connects (retrying while the port is not yet listening), sends the request
// text as given and reads the answer until the server closes. Every wait is
// bounded by the time-out.
#pragma once

#include <chrono>
#include <string>

namespace kelvane::testing {

struct WebAnswer {
  std::string header;  // up to the empty line, without it
  std::string body;
  int status = 0;  // from the status line; 0 when nothing came
};

/// Sends request (e.g. "GET / HTTP/1.0\r\nHost: x\r\n\r\n") and reads all.
WebAnswer webExchange(int port, const std::string& request,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// A GET request for uri with the given extra header lines (each ending "\r\n").
WebAnswer webGet(int port, const std::string& uri, const std::string& headers = "",
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace kelvane::testing
