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
      "<!-- CDROMs -->",     "<!-- connects -->",   "<!-- sessions -->",
      "<!-- store -->",      "<!-- statistics -->", "<!-- writers -->",
  };

  /// protocolHandler runs the command protocol on the socket (for "KLVP").
  HTTPServer(Socket& socket, std::function<void(Socket&)> protocolHandler,
             PageServices& services);

  /// How long a peer may take to send its whole request.
  static constexpr std::chrono::milliseconds kRequestWait{60000};
  void setRequestWait(std::chrono::milliseconds wait) { requestWait_ = wait; }

  /// Reads one request and answers it. Exceptions of the request parser and
  /// of sending (a peer that takes nothing: "timeout") leave run; nothing is
  /// sent after a malformed request.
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
  std::function<void(Socket&)> protocolHandler_;
  PageServices& services_;
  Config& config_;
  std::string root_;  // the configuration directory without trailing "/"
  std::chrono::milliseconds requestWait_ = kRequestWait;
};

}  // namespace kelvane
