/*
 * Writes nlohmann JSON values in the form of Go's encoding/json, and reads JSON text with Go's
 * grammar and error messages. Writer walks a value recursively. Strings are escaped by
 * appendString, floats go through appendFloat, integers through to_chars and binary values as
 * base64, with optional indentation from JsonStyle. Reading runs the iterative Scanner first,
 * which validates the text and builds a cleaned copy; nlohmann's parser then reads only that copy.
 * The typed getters look up a member by exact key, then by ASCII case-insensitive match. They
 * treat absent and null as the zero value and report a mismatched type as an unmarshal error.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/core.h>

#include "base/text.h"

namespace tolvo::base {
namespace {

using nlohmann::detail::value_t;

constexpr char kLowerHex[] = "0123456789abcdef";
// The scanner checks the count of open arrays and objects against this, so the 10001st nested
// opener is an error.
constexpr std::size_t kMaxDepth = 10000;  // Go's decoder refuses deeper nesting too

// ---- writing ----

void appendString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII bytes are handled here; bytes from 0x80 upward go through decodeRune below.
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
        out += "\\u00";
        out += kLowerHex[c >> 4];
        out += kLowerHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    const DecodedRune d = decodeRune(s.substr(i));
    if (d.width == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Valid JSON either way, but they end lines in JavaScript; escaping keeps JSONP safe.
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(d.width)));
    }
    i += static_cast<std::size_t>(d.width);
  }
  out += '"';
}

// Go's float form: the shortest digits that read back the same, fixed notation from 1e-6 up to
// 1e21, exponent notation outside with a one-digit exponent not padded ("1e-7", "1e+21").
void appendFloat(std::string& out, double f) {
  // NaN and the infinities have no JSON form, so they are written as null.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that read back the same,
  // with one digit before the point.
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.2345e+02"
  const double magnitude = std::fabs(f);
  // Zero is excluded so that it takes the fixed path: 0e+00 gives the digits 0 and exponent 0, and
  // it prints as 0.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    std::string text(sci);
    const std::size_t n = text.size();
    // to_chars pads the exponent to two digits; a negative one with a leading zero loses it, so
    // 1e-07 becomes 1e-7. Positive exponents here are at least 21, so they never have a leading
    // zero.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
    out += text;
    return;
  }
  // Fixed notation built from the same digits, padded with zeros as needed.
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view expText = sci.substr(e + 1);
  std::from_chars(expText.data() + (expText.front() == '+' ? 1 : 0),
                  expText.data() + expText.size(), exponent);
  if (negative) out += '-';
  // 0.00125 is 1.25e-03: this writes 0., then -(-3)-1 = 2 zeros, then 125.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  // whole is the number of digits before the point. 1.2345e+02 gives 3, so 123.45. 1.5e+03 gives
  // the digits 15 and whole 4, so it is padded to 1500 with no point.
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
}

// Each group of three bytes becomes four characters. A final group of n bytes writes n+1
// characters from v and pads the rest with '=': two bytes give three characters and one '='. An
// empty vector gives "".
void appendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) v |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) v |= bytes[i + 2];
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  out += '"';
}

template <class J>
class Writer {
 public:
  // depth is the nesting level and only sets indentation. With a negative indent, newline() writes
  // nothing and the output is compact.
  Writer(std::string& out, const JsonStyle& style) : out_(out), style_(style) {}

  void value(const J& v, int depth) {
    switch (v.type()) {
      case value_t::null:
      case value_t::discarded: out_ += "null"; break;
      case value_t::boolean: out_ += get<typename J::boolean_t>(v) ? "true" : "false"; break;
      case value_t::number_integer: integer(get<typename J::number_integer_t>(v)); break;
      case value_t::number_unsigned: integer(get<typename J::number_unsigned_t>(v)); break;
      case value_t::number_float: appendFloat(out_, get<typename J::number_float_t>(v)); break;
      case value_t::string:
        appendString(out_, get<typename J::string_t>(v), style_.escapeHTML);
        break;
      case value_t::binary: appendBase64(out_, get<typename J::binary_t>(v)); break;  // Go: []byte
      case value_t::array: {
        const auto& items = get<typename J::array_t>(v);
        // Empty arrays and objects stay [] and {} even when indenting, so no newline goes between
        // their brackets.
        if (items.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i > 0) out_ += ',';
          newline(depth + 1);
          value(items[i], depth + 1);
        }
        newline(depth);
        out_ += ']';
        break;
      }
      case value_t::object: {
        const auto& fields = get<typename J::object_t>(v);
        if (fields.empty()) {
          out_ += "{}";
          break;
        }
        out_ += '{';
        bool first = true;
        // Members come out in the object container's own iteration order.
        for (const auto& [key, field] : fields) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          appendString(out_, key, style_.escapeHTML);
          // Indented output puts a space after the colon; compact output puts none.
          out_ += style_.indent >= 0 ? ": " : ":";
          value(field, depth + 1);
        }
        newline(depth);
        out_ += '}';
        break;
      }
    }
  }

 private:
  // The stored value of a type already checked; get_ptr never throws.
  template <class T>
  static const T& get(const J& v) {
    return *v.template get_ptr<const T*>();
  }

  template <class N>
  void integer(N n) {
    // 24 bytes hold any 64-bit integer in decimal with its sign, which takes at most 20
    // characters.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, res.ptr);
  }

  void newline(int depth) {
    if (style_.indent < 0) return;
    out_ += '\n';
    // Writes indent spaces per level: indent 2 at depth 3 gives six spaces.
    out_.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(style_.indent), ' ');
  }

  std::string& out_;
  const JsonStyle& style_;
};

// ---- reading ----

// How Go's scanner names a byte in its messages: 'x', '\n', '"'.
std::string quoteChar(unsigned char c) {
  // The two quote characters get fixed forms. Any other byte is quoted through quote(), and its
  // surrounding double quotes are swapped for single ones.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  appendRune(rune, c);  // Go reads the byte as the code point of the same value
  const std::string q = quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

std::unexpected<Error> unexpectedEnd() { return fail("unexpected end of JSON input"); }

std::unexpected<Error> invalidChar(char c, std::string_view context) {
  return failf("invalid character {} {}", quoteChar(static_cast<unsigned char>(c)), context);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks one JSON value with the grammar and messages of Go's scanner, iteratively so no input
// can exhaust the stack, and copies it to `clean` with what Go's decoder would read as U+FFFD
// (invalid UTF-8, unpaired surrogate escapes) already replaced, so nlohmann accepts it.
class Scanner {
 public:
  explicit Scanner(std::string_view in) : in_(in) {}

  // With wholeText false the scan stops right after the first complete value and leaves the rest
  // unread; with true, only blanks may follow it. stack holds one entry per open container, and
  // for an object that entry switches between kObjectKey and kObjectValue.
  Status scan(bool wholeText) {
    enum class Want { kValue, kValueOrClose, kKey, kKeyOrClose, kNext };
    enum Context : char { kArray, kObjectKey, kObjectValue };
    std::vector<char> stack;
    Want want = Want::kValue;
    while (true) {
      // A finished value with no container left open ends the scan.
      if (want == Want::kNext && stack.empty()) {
        if (!wholeText) return {};
        skipBlanks();
        if (pos_ < in_.size()) return invalidChar(peek(), "after top-level value");
        return {};
      }
      skipBlanks();
      // Every state needs another byte, so running out of input here is always an unexpected end.
      if (pos_ >= in_.size()) return unexpectedEnd();
      const unsigned char c = peek();
      switch (want) {
        case Want::kValueOrClose:
        case Want::kValue: {
          // ']' is allowed only straight after '[', so [] is accepted. [1,] is not, because after
          // a comma want is kValue and ']' is not the start of a value.
          if (want == Want::kValueOrClose && c == ']') {
            take();
            stack.pop_back();
            want = Want::kNext;
            break;
          }
          if (c == '{' || c == '[') {
            if (stack.size() >= kMaxDepth) return invalidChar(c, "exceeded max depth");  // as Go
            take();
            // take() copies structural bytes into clean_, but skipBlanks does not, so clean_ holds
            // the value without its whitespace.
            stack.push_back(c == '{' ? kObjectKey : kArray);
            want = c == '{' ? Want::kKeyOrClose : Want::kValueOrClose;
            break;
          }
          Status st;
          if (c == '"') st = string();
          else if (c == '-' || isDigit(static_cast<char>(c))) st = number();
          else if (c == 't' || c == 'f' || c == 'n') st = literal();
          else st = invalidChar(c, "looking for beginning of value");
          if (!st) return st;
          want = Want::kNext;
          break;
        }
        case Want::kKeyOrClose:
        case Want::kKey: {
          if (want == Want::kKeyOrClose && c == '}') {
            take();
            stack.pop_back();
            want = Want::kNext;
            break;
          }
          if (c != '"') {
            return invalidChar(c, "looking for beginning of object key string");
          }
          if (Status st = string(); !st) return st;
          skipBlanks();
          if (pos_ >= in_.size()) return unexpectedEnd();
          if (peek() != ':') return invalidChar(peek(), "after object key");
          take();
          // After the colon the entry becomes kObjectValue, and kNext will then accept ',' or '}'.
          stack.back() = kObjectValue;
          want = Want::kValue;
          break;
        }
        case Want::kNext: {
          // The stack is not empty here, because a kNext with an empty stack returned at the top
          // of the loop.
          const bool inArray = stack.back() == kArray;
          if (c == ',') {
            take();
            if (!inArray) stack.back() = kObjectKey;
            want = inArray ? Want::kValue : Want::kKey;
          } else if (c == (inArray ? ']' : '}')) {
            // After a closing bracket, want stays kNext, so the enclosing container or the
            // top-level check decides what may follow.
            take();
            stack.pop_back();
          } else {
            return invalidChar(c, inArray ? "after array element" : "after object key:value pair");
          }
          break;
        }
      }
    }
  }

  std::string& clean() { return clean_; }

 private:
  unsigned char peek() const { return static_cast<unsigned char>(in_[pos_]); }
  void take() { clean_ += in_[pos_++]; }
  void skipBlanks() {
    while (pos_ < in_.size() && isBlank(in_[pos_])) ++pos_;
  }
  // The next byte, required: at the end of input the value is cut short.
  std::optional<unsigned char> need() const {
    if (pos_ >= in_.size()) return std::nullopt;
    return peek();
  }

  Status string() {
    take();  // the opening quote
    while (true) {
      const auto c = need();
      if (!c) return unexpectedEnd();
      if (*c == '"') {
        take();
        return {};
      }
      // JSON strings may not hold raw control bytes below 0x20; they must be escaped.
      if (*c < 0x20) return invalidChar(*c, "in string literal");
      if (*c == '\\') {
        if (Status st = escape(); !st) return st;
        continue;
      }
      if (*c < 0x80) {
        take();
        continue;
      }
      const DecodedRune d = decodeRune(in_.substr(pos_));
      // Each byte that decodeRune reports with width 1 is written to clean_ as a raw UTF-8 U+FFFD,
      // and the scan moves on by one byte.
      if (d.width == 1) {
        appendRune(clean_, 0xFFFD);
      } else {
        clean_.append(in_.substr(pos_, static_cast<std::size_t>(d.width)));
      }
      pos_ += static_cast<std::size_t>(d.width);
    }
  }

  // At a backslash inside a string.
  Status escape() {
    // A backslash as the last byte cuts the value short.
    if (pos_ + 1 >= in_.size()) return unexpectedEnd();
    const char e = in_[pos_ + 1];
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        clean_.append(in_.substr(pos_, 2));
        pos_ += 2;
        return {};
      case 'u': break;
      default: return invalidChar(e, "in string escape code");
    }
    int r = 0;
    for (std::size_t k = pos_ + 2; k < pos_ + 6; ++k) {
      if (k >= in_.size()) return unexpectedEnd();
      const int h = hexValue(in_[k]);
      if (h < 0) return invalidChar(in_[k], "in \\u hexadecimal character escape");
      r = r * 16 + h;
    }
    if (r >= 0xD800 && r <= 0xDFFF) {
      // Only a high surrogate followed by a low one is a character; Go reads anything else as
      // U+FFFD and goes on after the first escape.
      const std::string_view next = in_.substr(pos_ + 6, 6);
      int low = -1;
      if (r <= 0xDBFF && next.size() == 6 && next[0] == '\\' && next[1] == 'u') {
        low = 0;
        for (char h : next.substr(2)) {
          if (hexValue(h) < 0) {
            low = -1;  // the scan reports the bad digit when it gets there
            break;
          }
          low = low * 16 + hexValue(h);
        }
      }
      if (low >= 0xDC00 && low <= 0xDFFF) {
        clean_.append(in_.substr(pos_, 12));
        pos_ += 12;
      } else {
        clean_ += "\\ufffd";
        pos_ += 6;
      }
      return {};
    }
    // Any other code point keeps its escape, and nlohmann decodes it.
    clean_.append(in_.substr(pos_, 6));
    pos_ += 6;
    return {};
  }

  Status number() {
    const std::size_t start = pos_;
    const auto digitRequired = [&](std::string_view context) -> Status {
      const auto c = need();
      if (!c) return unexpectedEnd();
      if (!isDigit(static_cast<char>(*c))) return invalidChar(*c, context);
      return {};
    };
    const auto skipDigits = [&] {
      while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
    };
    // in_[pos_] is in range here: scan enters only on '-' or a digit, and after '-' digitRequired
    // has checked that a digit follows.
    if (in_[pos_] == '-') {
      ++pos_;
      if (Status st = digitRequired("in numeric literal"); !st) return st;
    }
    // A leading 0 takes no more integer digits, so for 012 the number ends after 0 and the scan
    // then fails on 1 as after top-level value.
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      skipDigits();
    }
    // A fraction and an exponent each need at least one digit, so 1. and 1e+ fail.
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (Status st = digitRequired("after decimal point in numeric literal"); !st) return st;
      skipDigits();
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (Status st = digitRequired("in exponent of numeric literal"); !st) return st;
      skipDigits();
    }
    clean_.append(in_.substr(start, pos_ - start));
    return {};
  }

  Status literal() {
    // scan enters only on t, f or n, and that letter chooses the word. Each later byte must match:
    // nul at the end of input is an unexpected end, and nulx reports x in literal null (expecting
    // 'l').
    const std::string_view word = in_[pos_] == 't' ? "true" : in_[pos_] == 'f' ? "false" : "null";
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (pos_ + k >= in_.size()) return unexpectedEnd();
      if (in_[pos_ + k] != word[k]) {
        const auto expecting = quoteChar(static_cast<unsigned char>(word[k]));
        return invalidChar(in_[pos_ + k],
                           fmt::format("in literal {} (expecting {})", word, expecting));
      }
    }
    clean_ += word;
    pos_ += word.size();
    return {};
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string clean_;
};

template <class J>
Result<J> parseWith(std::string_view text, bool wholeText) {
  try {
    Scanner scanner(text);
    if (Status st = scanner.scan(wholeText); !st) return std::unexpected(st.error());
    // The text is valid by now; what nlohmann may still refuse is a number past double's range.
    return J::parse(scanner.clean());
  } catch (const nlohmann::json::exception& e) {
    // nlohmann messages begin with a bracketed id; only the text after "] " is kept, behind a
    // json: prefix.
    std::string_view what = e.what();  // "[json.exception.out_of_range.406] number overflow ..."
    if (const auto close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return fail("json: " + std::string(what));
  } catch (const std::exception& e) {
    // Any other standard exception becomes an error with the same prefix.
    return fail(std::string("json: ") + e.what());
  }
}

// ---- typed fields ----

template <class J>
std::string typeName(const J& v) {
  switch (v.type()) {
    case value_t::boolean: return "bool";
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float: return "number";
    case value_t::string: return "string";
    case value_t::array: return "array";
    case value_t::object: return "object";
    case value_t::binary: return "binary";
    // Null and discarded values are both named null.
    default: return "null";
  }
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded; every other byte must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member's value, or nullptr when absent or null.
template <class J>
Result<const J*> member(const J& record, std::string_view key) {
  // A null record reads like an empty object, so each getter then returns its zero value.
  if (record.is_null()) return nullptr;
  if (!record.is_object()) {
    return fail(fmt::format("json: cannot unmarshal {} into an object", typeName(record)));
  }
  const auto& fields = *record.template get_ptr<const typename J::object_t*>();
  const J* found = nullptr;
  // An exact key wins and ends the search. Otherwise the first case-insensitive match in iteration
  // order is kept: with keys Name then name, a lookup of name returns name, and a lookup of NAME
  // returns Name.
  for (const auto& [k, v] : fields) {
    if (k == key) {
      found = &v;
      break;
    }
    if (found == nullptr && equalFoldASCII(k, key)) found = &v;
  }
  // A member that is present but null is reported the same way as an absent one.
  if (found == nullptr || found->is_null()) return nullptr;
  return found;
}

std::unexpected<Error> wrongType(std::string_view what, std::string_view key,
                                 std::string_view type) {
  return fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, key, type));
}

}  // namespace

std::string toJSON(const Json& value, const JsonStyle& style) {
  std::string out;
  Writer<Json>(out, style).value(value, 0);
  return out;
}

std::string toJSON(const OrderedJson& value, const JsonStyle& style) {
  std::string out;
  Writer<OrderedJson>(out, style).value(value, 0);
  return out;
}

Result<Json> parseJSON(std::string_view text) { return parseWith<Json>(text, true); }

Result<OrderedJson> parseOrderedJSON(std::string_view text) {
  return parseWith<OrderedJson>(text, true);
}

// Unlike parseJSON, this accepts any text after the first complete value.
Result<Json> parseFirstJSON(std::string_view text) { return parseWith<Json>(text, false); }

template <JsonValue J>
Result<std::string> getString(const J& record, std::string_view key) {
  auto v = member(record, key);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr) return std::string();
  if (!(*v)->is_string()) return wrongType(typeName(**v), key, "string");
  return *(*v)->template get_ptr<const std::string*>();
}

template <JsonValue J>
Result<std::int64_t> getInt64(const J& record, std::string_view key) {
  auto v = member(record, key);
  if (!v) return std::unexpected(v.error());
  const J* n = *v;
  if (n == nullptr) return 0;
  switch (n->type()) {
    case value_t::number_integer: return *n->template get_ptr<const std::int64_t*>();
    case value_t::number_unsigned: {
      const std::uint64_t u = *n->template get_ptr<const std::uint64_t*>();
      // Unsigned values above the int64 maximum are refused, and the message shows the number, as
      // in number 9223372036854775808.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
      return wrongType(fmt::format("number {}", u), key, "int64");
    }
    case value_t::number_float: {
      // Any float is refused, even a whole one such as 2.0, and the number is written the way
      // appendFloat writes it.
      std::string text;
      appendFloat(text, *n->template get_ptr<const double*>());
      return wrongType("number " + text, key, "int64");
    }
    default: return wrongType(typeName(*n), key, "int64");
  }
}

template <JsonValue J>
Result<bool> getBool(const J& record, std::string_view key) {
  auto v = member(record, key);
  if (!v) return std::unexpected(v.error());
  if (*v == nullptr) return false;
  if (!(*v)->is_boolean()) return wrongType(typeName(**v), key, "bool");
  return *(*v)->template get_ptr<const bool*>();
}

template <JsonValue J>
Result<std::vector<std::string>> getStringList(const J& record, std::string_view key) {
  auto v = member(record, key);
  if (!v) return std::unexpected(v.error());
  std::vector<std::string> list;
  if (*v == nullptr) return list;
  if (!(*v)->is_array()) return wrongType(typeName(**v), key, "[]string");
  for (const J& item : **v) {
    // A null element becomes an empty string. Any other element that is not a string fails and
    // names its own type.
    if (item.is_null()) {
      list.emplace_back();
    } else if (item.is_string()) {
      list.push_back(*item.template get_ptr<const std::string*>());
    } else {
      return wrongType(typeName(item), key, "string");
    }
  }
  return list;
}

template <JsonValue J>
Result<const J*> getObject(const J& record, std::string_view key) {
  auto v = member(record, key);
  // Passes on the lookup's error, nullptr for an absent or null member, or the member itself when
  // it is an object.
  if (!v || *v == nullptr || (*v)->is_object()) return v;
  return wrongType(typeName(**v), key, "object");
}

template <JsonValue J>
Result<const J*> getArray(const J& record, std::string_view key) {
  auto v = member(record, key);
  if (!v || *v == nullptr || (*v)->is_array()) return v;
  return wrongType(typeName(**v), key, "array");
}

// Explicit instantiations for both JSON value types, so these templates can be defined in this
// source file.
#define TOLVO_JSON_GETTERS(J)                                                           \
  template Result<std::string> getString<J>(const J&, std::string_view);                \
  template Result<std::int64_t> getInt64<J>(const J&, std::string_view);                \
  template Result<bool> getBool<J>(const J&, std::string_view);                         \
  template Result<std::vector<std::string>> getStringList<J>(const J&, std::string_view); \
  template Result<const J*> getObject<J>(const J&, std::string_view);                   \
  template Result<const J*> getArray<J>(const J&, std::string_view);
TOLVO_JSON_GETTERS(Json)
TOLVO_JSON_GETTERS(OrderedJson)
#undef TOLVO_JSON_GETTERS

}  // namespace tolvo::base
