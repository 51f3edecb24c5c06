/*
 * Turns a JSON text into a tree of JsonValue by recursive descent. parseJson builds one Reader
 * whose at_ moves forward through the text; value() picks a branch from the next character, and
 * object() and array() call it again for what they hold. The first fault throws out of the whole
 * descent, so a caller gets a complete tree or none. The accessors at the end look things up in
 * the finished tree.
 */
#include "web/JsonReader.h"

#include <cstdlib>
#include <set>

#include "base/Format.h"

namespace kelvane {
namespace {

// Holds a reference to the text, not a copy, so the text has to outlive the Reader. at_ is the
// offset of the next unread byte, and fail() reports it.
class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  JsonValue document() {
    JsonValue v = value(0);
    space();
    if (at_ != text_.size()) fail("text after the value");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(at_));
  }
  bool more() const { return at_ < text_.size(); }
  // Gives NUL at the end of the text, which no caller accepts as valid input, so most need no end
  // check. A NUL byte in the text looks the same; string() asks more() first to tell them apart.
  char peek() const { return more() ? text_[at_] : '\0'; }
  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++at_;
  }
  // Fails at the first wrong letter, "trux" at offset 3. What follows the word is left to the
  // caller: "truex" passes here and fails in document().
  void word(const char* w, JsonValue& v, JsonValue::Kind kind, bool flag) {
    for (const char* p = w; *p; ++p) expect(*p);
    v.kind = kind;
    v.flag = flag;
  }

  JsonValue value(int depth) {
    // Bounds the recursion, and with it the stack a hostile or broken text can use. The outermost
    // value has depth 0, so 65 levels pass.
    if (depth > 64) fail("nested too deep");
    space();
    JsonValue v;
    switch (peek()) {
      case '{':
        object(v, depth);
        break;
      case '[':
        array(v, depth);
        break;
      case '"':
        v.kind = JsonValue::Kind::String;
        v.text = string();
        break;
      case 't':
        word("true", v, JsonValue::Kind::Bool, true);
        break;
      case 'f':
        word("false", v, JsonValue::Kind::Bool, false);
        break;
      case 'n':
        word("null", v, JsonValue::Kind::Null, false);
        break;
      default:
        // The end of the text and stray characters land here too and fail in digits().
        number(v);
    }
    return v;
  }

  void object(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::Object;
    expect('{');
    space();
    if (peek() == '}') {
      ++at_;
      return;
    }
    std::set<std::string> seen;
    for (;;) {
      space();
      if (peek() != '"') fail("expected a member name");
      std::string name = string();
      if (!seen.insert(name).second) fail("member \"" + name + "\" twice");
      space();
      expect(':');
      v.members.push_back(JsonValue::Member{name, value(depth + 1)});
      space();
      if (peek() == ',') {
        // The next round demands a name, so a closing brace right after the comma is refused.
        ++at_;
        continue;
      }
      expect('}');
      return;
    }
  }

  void array(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::Array;
    expect('[');
    space();
    if (peek() == ']') {
      ++at_;
      return;
    }
    // After a comma value() runs without a look for ']', so "[1,]" ends in number(), which finds
    // no digit.
    for (;;) {
      v.items.push_back(value(depth + 1));
      space();
      if (peek() == ',') {
        ++at_;
        continue;
      }
      expect(']');
      return;
    }
  }

  void digits() {
    if (!isdigit(static_cast<unsigned char>(peek()))) fail("expected a digit");
    while (isdigit(static_cast<unsigned char>(peek()))) ++at_;
  }

  // Checks the grammar by hand and gives strtod just the accepted span, because strtod alone would
  // also take forms such as "inf" or "0x10".
  void number(JsonValue& v) {
    const size_t start = at_;
    if (peek() == '-') ++at_;
    if (peek() == '0') {
      ++at_;
      if (isdigit(static_cast<unsigned char>(peek()))) fail("leading zero");
    } else {
      digits();
    }
    if (peek() == '.') {
      ++at_;
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      digits();
    }
    v.kind = JsonValue::Kind::Number;
    // The spelling is kept because a double can't hold every integer: 9007199254740993 becomes
    // 9007199254740992 in number.
    v.text = text_.substr(start, at_ - start);
    v.number = strtod(v.text.c_str(), nullptr);
  }

  unsigned hex4() {
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      char c = peek();
      int d = hexDigitValue(c);
      if (d < 0) fail("bad \\u escape");
      code = code * 16 + static_cast<unsigned>(d);
      ++at_;
    }
    return code;
  }

  // One UTF-8 sequence copied as it is, refused when it is not well formed.
  void utf8(std::string& out) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text_[k]); };
    unsigned char c = byte(at_);
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // C0, C1, F5 and above, and stray continuation bytes have given n = 0. The length test has to
    // come before the later bytes are read.
    if (n == 0 || at_ + n > text_.size()) fail("not UTF-8");
    // Narrower second bytes close the remaining gaps: lower ones after E0 or F0 would be overlong,
    // higher ones after ED surrogates, and higher ones after F4 beyond U+10FFFF.
    unsigned char low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (byte(at_ + 1) < low || byte(at_ + 1) > high) fail("not UTF-8");
    for (size_t k = 2; k < n; ++k)
      if (byte(at_ + k) < 0x80 || byte(at_ + k) > 0xBF) fail("not UTF-8");
    out.append(text_, at_, n);
    at_ += n;
  }

  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      if (!more()) fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++at_;
        return out;
      }
      if (c < 0x20) fail("control character in a string");
      if (c >= 0x80) {
        utf8(out);
        continue;
      }
      ++at_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      char e = peek();
      // At the end of the text e is NUL and this steps past the end; the default branch then
      // throws before anything more is read.
      ++at_;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned code = hex4();
          // A low half is read together with its high half below, so one met here stands alone.
          if (code >= 0xDC00 && code <= 0xDFFF) fail("lone low surrogate");
          if (code >= 0xD800 && code <= 0xDBFF) {
            expect('\\');
            expect('u');
            unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("high surrogate without its low half");
            // Ten bits from each half: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUTF8(out, code);
          break;
        }
        default:
          fail("bad escape");
      }
    }
  }

  const std::string& text_;
  size_t at_ = 0;
};

}  // namespace

bool JsonValue::has(const std::string& name) const {
  for (const auto& [n, v] : members)
    if (n == name) return true;
  return false;
}

const JsonValue& JsonValue::operator[](const std::string& name) const {
  if (kind == Kind::Object)
    for (const auto& [n, v] : members)
      if (n == name) return v;
  throw std::out_of_range("no member \"" + name + "\"");
}

const JsonValue& JsonValue::operator[](size_t index) const {
  if (kind != Kind::Array || index >= items.size())
    throw std::out_of_range("no item " + std::to_string(index));
  return items[index];
}

std::vector<std::string> JsonValue::names() const {
  std::vector<std::string> out;
  for (const auto& [n, v] : members) out.push_back(n);
  return out;
}

JsonValue parseJson(const std::string& text) { return Reader(text).document(); }

// Strings, numbers, booleans and null have no members and give 0; it is not the length of text.
size_t JsonValue::size() const { return kind == Kind::Array ? items.size() : members.size(); }

}  // namespace kelvane
