/*
 * Writes a server-sent event answer through out_: start() prints the header, then send() and
 * keepAlive() add blocks that each end in an empty line. start() therefore has to come first.
 */
#include "web/EventStream.h"

namespace kelvane {

void EventStream::start(HTTPResponse& response) {
  response.addHeader("Content-Type", "text/event-stream; charset=utf-8");
  response.addHeader("Cache-Control", "no-store");
  out_.print(response.header());
}

std::string EventStream::format(long id, const std::string& type, const std::string& json) {
  std::string data = json;
  // Replaced byte for byte: a CR LF becomes two blanks.
  for (char& c : data)
    if (c == '\n' || c == '\r') c = ' ';
  std::string safeType = type;
  for (char& c : safeType)
    if (c == '\n' || c == '\r') c = ' ';
  return "id: " + std::to_string(id) + "\nevent: " + safeType + "\ndata: " + data + "\n\n";
}

void EventStream::send(long id, const std::string& type, const std::string& json) {
  out_.print(format(id, type, json));
}

void EventStream::keepAlive() { out_.print(": keep-alive\n\n"); }

}  // namespace kelvane
