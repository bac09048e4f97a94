#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace korvex {

/// Dynamic JSON value; objects keep their members in ascending key order.
using Json = nlohmann::json;
/// For fixed records whose members keep their declared order.
using OrderedJson = nlohmann::ordered_json;

/// Compact JSON text. Bytes that are not UTF-8 are replaced rather than thrown over.
/// Floats take the fewest digits that read back to the same value (see
/// `json_float_text`); integers stay integers.
std::string to_json_text(const Json& value);
std::string to_json_text(const OrderedJson& value);

/// The same, laid out with `indent` spaces per level and ": " after member names, as the
/// settings file is written.
std::string to_json_text_indented(const Json& value, int indent);

/// A 64-bit float as a JSON number: the shortest digits that read back to the same
/// value; plain decimal when the point falls within 15 digits left of the first digit
/// and 4 zeros right of it (5.0, 0.72752, 0.0001, 100000000000000.0), otherwise one digit,
/// a fraction when there are more digits, and a signed exponent of at least two digits
/// (1e+15, 1.5e-05, 1.7976931348623157e+308). A whole value keeps ".0"; -0 is "-0.0";
/// NaN and the infinities are null.
std::string json_float_text(double value);

/// A JSON string literal (quotes included) holding `text` with standard escaping.
inline std::string json_quote(const std::string& text) { return to_json_text(Json(text)); }

}  // namespace korvex
