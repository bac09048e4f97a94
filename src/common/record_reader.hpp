#pragma once

#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/outcome.hpp"

namespace korvex {

/// What a record member (or a command argument) must be.
enum class FieldKind {
  text,     // a JSON string
  boolean,  // a JSON boolean
  number,   // any JSON number, read as a 64-bit float
  any,      // any JSON value, null included
};

/// How the reader names what a kind needs in "invalid type: {}, expected {}":
/// "a string", "a boolean", "f64"; "a value" for `any` (which never fails).
std::string_view expected_text(FieldKind kind);

struct RecordField {
  std::string_view name;
  FieldKind kind;
};

/// A fixed record read from a JSON object (members in any order, other members skipped
/// whatever their value) or from an array of exactly its fields in declared order.
struct RecordShape {
  std::string_view name;             // "ApiKeys": named "struct ApiKeys" in messages
  std::vector<RecordField> fields;   // declared order
  /// Messages name a wrongly typed string or number by its kind only, never its text or
  /// digits, for records that hold secrets.
  bool conceal_values = false;
};

/// The record's field values in declared order, each of its field's kind (a number
/// field holds a float).
using RecordValues = std::vector<Json>;

/// Reads a record from JSON text; only white space may surround it. Failures end with
/// " at line {} column {}":
/// - a member given twice: "duplicate field `{}`", right after the repeated name;
/// - a member missing: "missing field `{}`" (the first in declared order), after the `}`;
/// - too few elements: "invalid length {n}, expected struct {name} with {N} elements",
///   after the `]`; too many: "trailing characters" at the first surplus element;
/// - neither object nor array: "invalid type: {}, expected struct {name}";
/// - a member or element of the wrong kind: "invalid type: {}, expected {kind}";
/// - malformed JSON: the JSON reader's own message.
Outcome<RecordValues> read_record_text(std::string_view text, const RecordShape& shape);

/// The same rules on a parsed value, without positions. Object members are examined in
/// ascending key order; an array longer than the record fails with
/// "invalid length {n}, expected fewer elements in array".
Outcome<RecordValues> read_record_value(const Json& value, const RecordShape& shape);

/// One value of a kind from a parsed value, e.g. a command argument: the value itself
/// (a number as a float), or "invalid type: integer `5`, expected a string".
Outcome<Json> read_kind_value(const Json& value, FieldKind kind, bool conceal = false);

}  // namespace korvex
