#include "common/strict_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include "common/text.hpp"

namespace korvex {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedListEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kKeyNotString = "key must be a string";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kTrailingComma = "trailing comma";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Shortest round-trip digits laid out as the reader's messages print floats: plain decimal
// with ".0" for whole values up to 16 digits, an exponent beyond that.
std::string format_message_float(double value) {
  if (!std::isfinite(value)) return format_plain(value);
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return format_plain(value);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - length + 1;  // value = digits * 10^k
  const int kk = length + k;         // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// A string as the reader quotes it in messages: `"` and `\` escaped, ASCII controls
// as \t, \r, \n, \0 or \u{hex}; other characters as they are.
std::string debug_quoted(const std::string& text) {
  static const char* const kHex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out += '}';
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_message_float(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
  }
  return "null";
}

std::string describe_json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::string:
      return "string";
    default:
      return describe_json_value(value);
  }
}

std::string invalid_type_text(std::string_view description, std::string_view expected) {
  return fill("invalid type: {}, expected {}", {description, expected});
}

std::string invalid_length_text(std::size_t length, std::string_view expected) {
  return fill("invalid length {}, expected {}", {std::to_string(length), expected});
}

std::string json_error_text(std::string_view message, JsonPosition position) {
  return fill("{} at line {} column {}",
              {message, std::to_string(position.line), std::to_string(position.column)});
}

Outcome<Json> parse_json_text(std::string_view text) {
  JsonCursor cursor(text);
  auto value = cursor.read_value();
  if (!value) return value;
  if (auto end = cursor.finish(); !end) return end.failure();
  return value;
}

// --- positions -------------------------------------------------------------------------

JsonPosition JsonCursor::position_of(std::size_t index) const {
  const std::string_view before = text_.substr(0, index);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  JsonPosition pos;
  pos.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  pos.column = index - line_start;
  return pos;
}

JsonPosition JsonCursor::position() const { return position_of(index_); }

JsonPosition JsonCursor::peek_position() const {
  return position_of(std::min(index_ + 1, text_.size()));
}

Failure JsonCursor::error(std::string_view message) const {
  return fail(json_error_text(message, position()));
}

Failure JsonCursor::peek_error(std::string_view message) const {
  return fail(json_error_text(message, peek_position()));
}

// --- structure -------------------------------------------------------------------------

int JsonCursor::peek_past_whitespace() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++index_;
  }
  return peek();
}

Status JsonCursor::enter() {
  if (--remaining_depth_ == 0) return peek_error(kRecursionLimit);
  eat();
  return done();
}

Outcome<bool> JsonCursor::next_element(bool& first) {
  const int c = peek_past_whitespace();
  if (c < 0) return peek_error(kEofList);
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return peek_error(kExpectedListEnd);
  eat();
  const int next = peek_past_whitespace();
  if (next == ']') return peek_error(kTrailingComma);
  if (next < 0) return peek_error(kEofValue);
  return true;
}

Outcome<bool> JsonCursor::next_key(bool& first) {
  const int c = peek_past_whitespace();
  if (c < 0) return peek_error(kEofObject);
  if (c == '}') return false;
  if (first) {
    first = false;
    if (c != '"') return peek_error(kKeyNotString);
    return true;
  }
  if (c != ',') return peek_error(kExpectedObjectEnd);
  eat();
  const int next = peek_past_whitespace();
  if (next == '"') return true;
  if (next == '}') return peek_error(kTrailingComma);
  if (next < 0) return peek_error(kEofValue);
  return peek_error(kKeyNotString);
}

Status JsonCursor::read_colon() {
  const int c = peek_past_whitespace();
  if (c == ':') {
    eat();
    return done();
  }
  return peek_error(c < 0 ? kEofObject : kExpectedColon);
}

Status JsonCursor::end_array() {
  const int c = peek_past_whitespace();
  if (c == ']') {
    eat();
    return done();
  }
  if (c == ',') {
    eat();
    return peek_error(peek_past_whitespace() == ']' ? kTrailingComma : kTrailingCharacters);
  }
  return peek_error(c < 0 ? kEofList : kTrailingCharacters);
}

Status JsonCursor::end_object() {
  const int c = peek_past_whitespace();
  if (c == '}') {
    eat();
    return done();
  }
  if (c == ',') return peek_error(kTrailingComma);
  return peek_error(c < 0 ? kEofObject : kTrailingCharacters);
}

Status JsonCursor::finish() {
  if (peek_past_whitespace() >= 0) return peek_error(kTrailingCharacters);
  return done();
}

// --- values ----------------------------------------------------------------------------

Outcome<Json> JsonCursor::read_value() {
  const int c = peek_past_whitespace();
  if (c < 0) return peek_error(kEofValue);
  switch (c) {
    case 'n':
      eat();
      if (auto s = read_ident("ull"); !s) return s.failure();
      return Json(nullptr);
    case 't':
      eat();
      if (auto s = read_ident("rue"); !s) return s.failure();
      return Json(true);
    case 'f':
      eat();
      if (auto s = read_ident("alse"); !s) return s.failure();
      return Json(false);
    case '-':
      eat();
      return read_number(false);
    case '"': {
      auto text = read_string();
      if (!text) return text.failure();
      return Json(std::move(text.value()));
    }
    case '[':
      return read_array();
    case '{':
      return read_object();
    default:
      if (is_digit(c)) return read_number(true);
      return peek_error(kExpectedValue);
  }
}

Outcome<Json> JsonCursor::read_array() {
  if (auto s = enter(); !s) return s.failure();
  Json array = Json::array();
  bool first = true;
  for (;;) {
    auto more = next_element(first);
    if (!more) return more.failure();
    if (!more.value()) break;
    auto element = read_value();
    if (!element) return element;
    array.push_back(std::move(element.value()));
  }
  leave();
  eat();
  return array;
}

Outcome<Json> JsonCursor::read_object() {
  if (auto s = enter(); !s) return s.failure();
  Json object = Json::object();
  bool first = true;
  for (;;) {
    auto more = next_key(first);
    if (!more) return more.failure();
    if (!more.value()) break;
    auto key = read_string();
    if (!key) return key.failure();
    if (auto colon = read_colon(); !colon) return colon.failure();
    auto member = read_value();
    if (!member) return member;
    // A repeated key keeps its last value.
    object[std::move(key.value())] = std::move(member.value());
  }
  leave();
  eat();
  return object;
}

Status JsonCursor::read_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return error(kEofValue);
    if (text_[index_++] != expected) return error(kExpectedIdent);
  }
  return done();
}

Outcome<Json> JsonCursor::read_number(bool positive) {
  const std::size_t start = positive ? index_ : index_ - 1;
  if (index_ >= text_.size()) return error(kEofValue);
  const char lead = text_[index_++];
  std::uint64_t significand = 0;
  bool is_float = false;   // a fraction, an exponent, or too many digits for 64 bits
  bool nonzero = false;    // some digit of the significand is not 0
  std::int64_t int_digits = 0;      // digits before the point, leading zeros excluded
  std::int64_t leading_frac_zeros = 0;
  if (lead == '0') {
    if (is_digit(peek())) return peek_error(kInvalidNumber);
  } else if (is_digit(lead)) {
    nonzero = true;
    significand = static_cast<std::uint64_t>(lead - '0');
    int_digits = 1;
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(text_[index_] - '0');
      constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
      if (!is_float && (significand > kMax / 10 || (significand == kMax / 10 && digit > kMax % 10))) {
        is_float = true;
      }
      if (!is_float) significand = significand * 10 + digit;
      ++int_digits;
      ++index_;
    }
  } else {
    return error(kInvalidNumber);
  }

  if (peek() == '.') {
    is_float = true;
    eat();
    bool any = false;
    while (is_digit(peek())) {
      if (text_[index_] != '0') {
        nonzero = true;
      } else if (!nonzero) {
        ++leading_frac_zeros;
      }
      any = true;
      ++index_;
    }
    if (!any) return peek_error(peek() < 0 ? kEofValue : kInvalidNumber);
  }

  std::int64_t exponent = 0;
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    bool negative_exp = false;
    if (peek() == '+' || peek() == '-') {
      negative_exp = peek() == '-';
      eat();
    }
    if (index_ >= text_.size()) return error(kEofValue);
    if (!is_digit(text_[index_++])) return error(kInvalidNumber);
    std::int64_t exp = text_[index_ - 1] - '0';
    while (is_digit(peek())) {
      ++index_;
      exp = exp * 10 + (text_[index_ - 1] - '0');
      if (exp > std::numeric_limits<std::int32_t>::max()) {
        // An exponent past 32 bits: infinity is refused, anything else is zero.
        if (nonzero && !negative_exp) return error(kOutOfRange);
        while (is_digit(peek())) ++index_;
        return Json(positive ? 0.0 : -0.0);
      }
    }
    exponent = negative_exp ? -exp : exp;
  }

  if (!is_float) {
    if (positive) return Json(significand);
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (significand == 0) return Json(-0.0);  // -0 reads as a float, keeping its sign
    if (significand < kMinMagnitude) return Json(-static_cast<std::int64_t>(significand));
    if (significand == kMinMagnitude) return Json(std::numeric_limits<std::int64_t>::min());
    // Below the 64-bit range: fall through to a float.
  }

  double value = 0;
  const char* first = text_.data() + start;
  const char* last = text_.data() + index_;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    // Either side of the range: the decimal magnitude tells overflow from underflow.
    const std::int64_t magnitude =
        (int_digits > 0 ? int_digits : -leading_frac_zeros) + exponent;
    if (magnitude > 0) return error(kOutOfRange);
    return Json(positive ? 0.0 : -0.0);
  }
  if (ec != std::errc() || end != last) return error(kInvalidNumber);
  if (!std::isfinite(value)) return error(kOutOfRange);
  return Json(value);
}

// Skipped numbers are checked for form only, as skipped members are never used.
Status JsonCursor::skip_number() {
  const int lead = peek();
  if (lead == '0') {
    eat();
    if (is_digit(peek())) return peek_error(kInvalidNumber);
  } else if (lead >= '1' && lead <= '9') {
    eat();
    while (is_digit(peek())) eat();
  } else {
    if (lead >= 0) eat();
    return error(kInvalidNumber);
  }
  if (peek() == '.') {
    eat();
    if (!is_digit(peek())) return peek_error(kInvalidNumber);
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    const int c = peek();
    if (c >= 0) eat();
    if (!is_digit(c)) return error(kInvalidNumber);
    while (is_digit(peek())) eat();
  }
  return done();
}

Status JsonCursor::skip_value() {
  // Iterative, so that a skipped value of any depth costs no stack.
  std::vector<char> frames;
  for (;;) {
    const int c = peek_past_whitespace();
    if (c < 0) return peek_error(kEofValue);
    char frame = 0;
    Status scalar = done();
    switch (c) {
      case 'n': eat(); scalar = read_ident("ull"); break;
      case 't': eat(); scalar = read_ident("rue"); break;
      case 'f': eat(); scalar = read_ident("alse"); break;
      case '-': eat(); scalar = skip_number(); break;
      case '"': eat(); scalar = string_body(nullptr); break;
      case '[':
      case '{':
        // The same nesting limit as a value that is read, so that skipping a member
        // accepts nothing that reading the whole text would refuse.
        if (auto entered = enter(); !entered) return entered;
        frame = static_cast<char>(c);
        break;
      default:
        if (!is_digit(c)) return peek_error(kExpectedValue);
        scalar = skip_number();
    }
    if (!scalar) return scalar;

    bool accept_comma = false;
    if (frame == 0) {
      if (frames.empty()) return done();
      frame = frames.back();
      frames.pop_back();
      accept_comma = true;
    }
    for (;;) {
      const int next = peek_past_whitespace();
      if (next == ',' && accept_comma) {
        eat();
        break;
      }
      if ((next == ']' && frame == '[') || (next == '}' && frame == '{')) {
        eat();
        leave();
        if (frames.empty()) return done();
        frame = frames.back();
        frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (next < 0) return peek_error(frame == '[' ? kEofList : kEofObject);
      if (accept_comma) return peek_error(frame == '[' ? kExpectedListEnd : kExpectedObjectEnd);
      break;
    }
    if (frame == '{') {
      const int quote = peek_past_whitespace();
      if (quote != '"') return peek_error(quote < 0 ? kEofObject : kKeyNotString);
      eat();
      if (auto s = string_body(nullptr); !s) return s;
      if (auto s = read_colon(); !s) return s;
    }
    frames.push_back(frame);
  }
}

Failure JsonCursor::invalid_type(std::string_view expected, bool conceal) {
  const int c = peek();
  if (c == '[') return error(invalid_type_text("sequence", expected));
  if (c == '{') return error(invalid_type_text("map", expected));
  if (c == 'n' || c == 't' || c == 'f' || c == '-' || c == '"' || is_digit(c)) {
    auto found = read_value();
    if (!found) return found.failure();
    const std::string description =
        conceal ? describe_json_kind(found.value()) : describe_json_value(found.value());
    return error(invalid_type_text(description, expected));
  }
  return peek_error(kExpectedValue);
}

// --- strings ---------------------------------------------------------------------------

Outcome<std::string> JsonCursor::read_string() {
  eat();
  std::string out;
  if (auto s = string_body(&out); !s) return s.failure();
  return out;
}

Status JsonCursor::string_body(std::string* out) {
  std::size_t run = index_;
  auto flush = [&] {
    if (out) out->append(text_.data() + run, index_ - run);
  };
  for (;;) {
    if (index_ >= text_.size()) return error(kEofString);
    const auto c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      flush();
      ++index_;
      return done();
    }
    if (c == '\\') {
      flush();
      ++index_;
      if (auto s = escape(out); !s) return s;
      run = index_;
    } else if (c < 0x20) {
      // A string being read points past the control character; a skipped one at it.
      if (out) ++index_;
      return error(kControlCharacter);
    } else if (c < 0x80) {
      ++index_;
    } else if (auto s = utf8_sequence(); !s) {
      return s;
    }
  }
}

Status JsonCursor::utf8_sequence() {
  const auto lead = static_cast<unsigned char>(text_[index_]);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;    // overlong
    if (lead == 0xED) high = 0x9F;   // UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;    // overlong
    if (lead == 0xF4) high = 0x8F;   // past U+10FFFF
  } else {
    ++index_;
    return error(kInvalidCodePoint);
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (index_ + k >= text_.size()) {
      index_ = text_.size();
      return error(kEofString);
    }
    const auto c = static_cast<unsigned char>(text_[index_ + k]);
    const bool ok = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!ok) {
      index_ += k + 1;
      return error(kInvalidCodePoint);
    }
  }
  index_ += length;
  return done();
}

Outcome<unsigned> JsonCursor::hex4() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return error(kEofString);
  }
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(text_[index_++]);
    if (digit < 0) return error(kInvalidEscape);
    value = (value << 4) | static_cast<unsigned>(digit);
  }
  return value;
}

Status JsonCursor::escape(std::string* out) {
  if (index_ >= text_.size()) return error(kEofString);
  const char c = text_[index_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return error(kInvalidEscape);
  }
  if (c != 'u') {
    if (out) out->push_back(plain);
    return done();
  }
  auto unit = hex4();
  if (!unit) return unit.failure();
  // A skipped string is only checked for form; its code units are never decoded.
  if (!out) return done();
  const unsigned n = unit.value();
  if (n >= 0xDC00 && n <= 0xDFFF) return error(kLoneSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(*out, n);
    return done();
  }
  for (char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) return error(kEofString);
    if (text_[index_++] != expected) return error(kUnexpectedEndOfHex);
  }
  auto low = hex4();
  if (!low) return low.failure();
  if (low.value() < 0xDC00 || low.value() > 0xDFFF) return error(kLoneSurrogate);
  append_utf8(*out, 0x10000 + ((n - 0xD800) << 10) + (low.value() - 0xDC00));
  return done();
}

}  // namespace korvex
