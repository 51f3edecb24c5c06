#include "web/EventStream.h"

#include "base/Version.h"

namespace kelvane {

void EventStream::start(const std::string& extraHeaderLines) {
  std::string header = "HTTP/1.1 200 OK\r\n";
  header += std::string("Server: ") + kProductName + "/" + kVersion + "\r\n";
  header += "Connection: close\r\n";
  header += "Content-Type: text/event-stream; charset=utf-8\r\n";
  header += "Cache-Control: no-store\r\n";
  header += "X-Content-Type-Options: nosniff\r\n";
  header += extraHeaderLines;
  header += "\r\n";
  out_.print(header);
}

std::string EventStream::format(long id, const std::string& type, const std::string& json) {
  std::string data = json;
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
