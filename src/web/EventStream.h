// EventStream: a Server-Sent Events answer ("text/event-stream") written
// through a PrintWriter: the header once, then one event per call, each with
// its number (so that a browser that reconnects says where it was), its
// type and one line of JSON data. Lives for one request on its thread.
#pragma once

#include <string>

#include "base/PrintWriter.h"
#include "web/HTTPResponse.h"

namespace kelvane {

class EventStream {
 public:
  explicit EventStream(PrintWriter& out) : out_(out) {}

  /// The status line and headers of response (the security headers with
  /// them, no length: the stream ends with the connection), typed as an
  /// event stream. Throws Exception "timeout" like every write.
  void start(HTTPResponse& response);
  /// "id: <id>\nevent: <type>\ndata: <json>\n\n". json must hold no line end
  /// (JsonWriter never writes one); a line end in it is sent as a blank.
  void send(long id, const std::string& type, const std::string& json);
  /// A comment line that keeps proxies from closing an idle stream.
  void keepAlive();

  /// The text of one event, as send() writes it.
  static std::string format(long id, const std::string& type, const std::string& json);

 private:
  PrintWriter& out_;
};

}  // namespace kelvane
