// JsonWriter: builds one JSON text piece by piece (objects, arrays, keys and
// values), putting the commas itself. Strings are always valid JSON: quotes,
// backslashes and control characters are escaped, and bytes that are not
// UTF-8 become U+FFFD. One object per document, on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  /// The name of the next member. REQUIRES: inside an object.
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(int64_t number);
  JsonWriter& value(int number) { return value(static_cast<int64_t>(number)); }
  /// Written with at most three decimals; not a finite number gives null.
  JsonWriter& value(double number);
  JsonWriter& value(bool flag);
  JsonWriter& null();

  /// The text so far.
  const std::string& text() const { return out_; }

  /// text as a JSON string literal, quotes included.
  static std::string quoted(std::string_view text);
  /// text with every byte sequence that is not UTF-8 replaced by U+FFFD.
  static std::string validUTF8(std::string_view text);

 private:
  void separate();

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
};

}  // namespace kelvane
