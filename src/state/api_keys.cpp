#include "state/api_keys.hpp"

#include "common/record_reader.hpp"

namespace korvex {

namespace {

// The secrets never appear in a message: a wrongly typed member is named by its kind.
const RecordShape& api_keys_shape() {
  static const RecordShape shape{
      "ApiKeys",
      {{"api_key", FieldKind::text},
       {"api_secret", FieldKind::text},
       {"passphrase", FieldKind::text}},
      /*conceal_values=*/true};
  return shape;
}

Outcome<ApiKeys> to_api_keys(Outcome<RecordValues> fields) {
  if (!fields) return fields.failure();
  auto& v = fields.value();
  return ApiKeys{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>()};
}

}  // namespace

Outcome<ApiKeys> parse_api_keys(std::string_view text) {
  return to_api_keys(read_record_text(text, api_keys_shape()));
}

Outcome<ApiKeys> api_keys_from_value(const Json& value) {
  return to_api_keys(read_record_value(value, api_keys_shape()));
}

std::string api_keys_json_text(const ApiKeys& keys) {
  return "{\"api_key\":" + json_quote(keys.api_key) + ",\"api_secret\":" +
         json_quote(keys.api_secret) + ",\"passphrase\":" + json_quote(keys.passphrase) + "}";
}

}  // namespace korvex
