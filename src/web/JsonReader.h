// JsonReader: a strict JSON reader for API requests and the tests (RFC 8259 and nothing more:
// no trailing commas, no leading zeros, no bare control characters, valid
// escapes, surrogate pairs and UTF-8, one value with only white space
// around it; duplicate member names are refused too). Plain functions.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool flag = false;
  double number = 0;
  std::string text;  // the string (UTF-8), or the number as written
  std::vector<JsonValue> items;
  struct Member;                // a name and its value (first, second)
  std::vector<Member> members;  // in document order

  bool isNull() const { return kind == Kind::Null; }
  bool has(const std::string& name) const;
  /// The member; throws std::out_of_range naming it when absent or not an object.
  const JsonValue& operator[](const std::string& name) const;
  /// The array item; throws std::out_of_range.
  const JsonValue& operator[](size_t index) const;
  size_t size() const;
  /// The member names in order.
  std::vector<std::string> names() const;
};

struct JsonValue::Member {
  std::string first;
  JsonValue second;
};

/// Parses text; throws std::runtime_error with the offset of the first fault.
JsonValue parseJson(const std::string& text);

}  // namespace kelvane
