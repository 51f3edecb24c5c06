// HTTPServer: serves one browser request on a connection: the document root
// is the configuration directory; ".html" and ".jnlp" files are templates
// filled in and translated, other files are sent as they are; a "KLVP"
// request hands the connection to the protocol. One per connection, on its
// connection thread; what the requests share (the producers of the built
// parts, the file watch and caches) is the page server's PageServices.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/PageRegistry.h"
#include "web/PageServices.h"
#include "web/ServableFiles.h"

namespace kelvane {

class Config;
class PrintWriter;
class Socket;

class HTTPServer {
 public:
  using Producer = PageRegistry::Producer;

  /// The status page's section markers, in the order they are filled.
  static constexpr const char* kStatusMarkers[] = {
      "<!-- CDROMs -->", "<!-- connects -->",   "<!-- sessions -->",
      "<!-- store -->",  "<!-- statistics -->", "<!-- writers -->",
  };

  /// Answers one request under "/api/" on the socket (the request's body,
  /// if any, is still in the socket's stream); true when the connection
  /// may carry the next request.
  using ApiHandler = std::function<bool(HTTPRequest& request, Socket& socket)>;

  /// protocolHandler runs the command protocol on the socket (for "KLVP").
  /// Without an API handler, "/api/" URIs are pages like any other.
  HTTPServer(Socket& socket, std::function<void(Socket&)> protocolHandler, PageServices& services,
             ApiHandler apiHandler = nullptr);

  /// How long a kept connection may stay silent before its next request.
  static constexpr int kKeepAliveWaitMs = 15000;

  /// How long a peer may take to send its whole request.
  static constexpr std::chrono::milliseconds kRequestWait{60000};
  void setRequestWait(std::chrono::milliseconds wait) { requestWait_ = wait; }
  /// Answers carry Strict-Transport-Security (an encrypted connection of a
  /// server that refuses plain ones).
  void setStrictTransport(bool strict) { strictTransport_ = strict; }

  /// Reads one request and answers it (API requests: as long as the
  /// connection is kept). Exceptions of the request parser and of sending
  /// (a peer that takes nothing: "timeout") leave run; nothing is sent after
  /// a malformed request.
  void run();

  /// True for URIs that are never served: "..", no leading "/", the
  /// private names ("/accounts", "/export", "/messages", "/config" other
  /// than "/config.html"), also when spelt with escapes, "//", "./" or
  /// other letter cases.
  static bool isForbiddenURI(const std::string& uri);

 private:
  /// The response for a GET or HEAD of an allowed URI; throws Exception
  /// (such as "Cannot open <path>") when there is nothing to send.
  HTTPResponse buildPage(HTTPRequest& request);
  /// error: the configuration-error fragment of a status page, if any.
  std::string fillPage(HTTPRequest& request, std::string text, int interval, const std::string& error);
  /// May this existing file be sent: inside the root, and not one of the
  /// private files or directories (ServableFiles). Called under the
  /// configuration's reload lock.
  bool isServable(const std::string& path) const;
  mutable std::optional<ServableFiles::Places> places_;  // gathered at the first check
  void accessLog(const HTTPRequest& request, const HTTPResponse& response);

  Socket& socket_;
  /// Answers one page request (or hands a "KLVP" request on).
  void servePage(HTTPRequest& request);

  std::function<void(Socket&)> protocolHandler_;
  ApiHandler apiHandler_;
  PageServices& services_;
  Config& config_;
  std::string root_;  // the configuration directory without trailing "/"
  std::chrono::milliseconds requestWait_ = kRequestWait;
  bool strictTransport_ = false;
  std::string nonce_;  // of the page being built; empty: no inline allowed
};

}  // namespace kelvane
