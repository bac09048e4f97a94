#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace korvex {

/// Dynamic JSON value; objects keep their members in ascending key order.
using Json = nlohmann::json;
/// For fixed records whose members keep their declared order.
using OrderedJson = nlohmann::ordered_json;

/// Compact JSON text. Bytes that are not UTF-8 are replaced rather than thrown over.
inline std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
inline std::string to_json_text(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

/// A JSON string literal (quotes included) holding `text` with standard escaping.
inline std::string json_quote(const std::string& text) { return to_json_text(Json(text)); }

}  // namespace korvex
