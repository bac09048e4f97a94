#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/outcome.hpp"

namespace korvex {

/// Reads one JSON text strictly (only white space may follow the value). A failure reads
/// "{} at line {} column {}": the reader's message, then the 1-based line and the column
/// of the last byte read on that line, e.g. "expected value at line 1 column 1"; at the
/// very start of an empty text the column is 0. Integers stay integers (unsigned, else
/// signed 64-bit, else a float); floats are correctly rounded; nesting deeper than 127
/// arrays or objects fails with "recursion limit exceeded". Never throws.
Outcome<Json> parse_json_text(std::string_view text);

/// How a record reader names a JSON value it did not expect, as used in
/// "invalid type: {}, expected {}": integer `5`, floating point `1.5` (shortest digits,
/// `5.0`, `1e300`), string "x" (quoted, with `"`, `\` and ASCII controls escaped),
/// boolean `true`, null, map, sequence.
std::string describe_json_value(const Json& value);

/// The same description without the value's text or digits ("string", "integer",
/// "floating point"), for readers of records that hold secrets.
std::string describe_json_kind(const Json& value);

/// "invalid type: {description}, expected {expected}".
std::string invalid_type_text(std::string_view description, std::string_view expected);

/// "invalid length {length}, expected {expected}".
std::string invalid_length_text(std::size_t length, std::string_view expected);

/// A place in a JSON text: `line` counts from 1; `column` is the number of bytes of that
/// line read so far (0 right after a line feed).
struct JsonPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

/// "{message} at line {line} column {column}".
std::string json_error_text(std::string_view message, JsonPosition position);

/// A pull reader over one JSON text, for readers that build their own values and report
/// their own errors where they find them (record readers). Every failure it answers
/// already carries its position. The text must outlive the cursor.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  /// Skips space, tab, line feed and carriage return; answers the next byte without
  /// consuming it, or -1 at the end of the text.
  int peek_past_whitespace();
  /// Consumes one byte; only after a peek that answered a byte.
  void eat() { ++index_; }

  /// The position of the last byte consumed.
  JsonPosition position() const;
  /// The position of the next byte (of the end, at the end of the text).
  JsonPosition peek_position() const;
  Failure error(std::string_view message) const;
  Failure peek_error(std::string_view message) const;

  /// Reads any value, building it.
  Outcome<Json> read_value();
  /// Reads a string whose opening quote is the next byte.
  Outcome<std::string> read_string();
  /// Skips one value of any depth without building it, as unknown record members are.
  Status skip_value();
  /// Fails with "invalid type: {}, expected {}" for the value that starts at the next
  /// byte (reading a scalar first, so that its own syntax errors come first), or with
  /// "expected value" when no value starts there. `conceal` describes by kind only.
  Failure invalid_type(std::string_view expected, bool conceal);

  /// At a peeked `[` or `{`: counts one more level of nesting (failing past the limit)
  /// and consumes the bracket. `leave` gives the level back.
  Status enter();
  void leave() { ++remaining_depth_; }
  /// Between array elements: true when an element follows (its comma consumed), false at
  /// the closing `]` (not consumed). `first` is true before the first element.
  Outcome<bool> next_element(bool& first);
  /// Between object members: true when a member name follows (its quote not consumed),
  /// false at the closing `}` (not consumed).
  Outcome<bool> next_key(bool& first);
  /// Reads the `:` after a member name.
  Status read_colon();
  /// Closes an array of known length: `]`, else "trailing characters" (or
  /// "trailing comma" for `, ]`).
  Status end_array();
  /// Closes an object: `}`, else "trailing comma" / "trailing characters".
  Status end_object();
  /// Only white space may remain: else "trailing characters".
  Status finish();

 private:
  Outcome<Json> read_number(bool positive);
  Status skip_number();
  Status read_ident(std::string_view rest);
  Outcome<Json> read_array();
  Outcome<Json> read_object();
  /// The body of a string after its opening quote; `out` null skips it.
  Status string_body(std::string* out);
  Status escape(std::string* out);
  Status utf8_sequence();
  Outcome<unsigned> hex4();
  int peek() const {
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
  }
  JsonPosition position_of(std::size_t index) const;

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
};

}  // namespace korvex
