// What the job API reads from a request beyond the page server's parse:
// the JSON body, the target's path and query, the cookie and the Origin
// check, on arbitrary bytes. Nothing may crash; a JSON text the reader
// takes must come out of the writer's escaping again as valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/Exception.h"
#include "testing/TextStream.h"
#include "web/ApiRequest.h"
#include "web/HTTPRequest.h"
#include "web/JsonReader.h"
#include "web/JsonWriter.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    JsonValue v = parseJson(text);
    if (v.kind == JsonValue::Kind::String) {
      // A string read is valid UTF-8, so the writer keeps it as it is.
      if (JsonWriter::validUTF8(v.text) != v.text) abort();
      if (parseJson(JsonWriter::quoted(v.text)).text != v.text) abort();
    }
  } catch (const std::runtime_error&) {
  }
  if (std::optional<api::Target> t = api::parseTarget("/api/" + text)) {
    for (const std::string& part : t->path)
      if (part.find('\0') != std::string::npos) abort();
  }
  testing::TextStream s("POST /api/x HTTP/1.1\r\n" + text);
  try {
    HTTPRequest request(s.in());
    api::tokenFromCookie(request);
    api::originAllowed(request);
    request.contentLength();
    request.wantsKeepAlive();
  } catch (const Exception&) {
  }
  return 0;
}
