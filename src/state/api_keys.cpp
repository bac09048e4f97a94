#include "state/api_keys.hpp"

#include <vector>

#include "common/record_reader.hpp"

namespace korvex {

namespace {

// A stored record's failure can reach the bot log (a scan that cannot read its keys), so
// its messages name a wrongly typed value by its kind only. A command argument's failure
// goes back only to the caller who sent it, and names what was found in full.
const RecordShape& api_keys_shape(bool conceal_values) {
  static const std::vector<RecordField> fields{
      {"api_key", FieldKind::text}, {"api_secret", FieldKind::text}, {"passphrase", FieldKind::text}};
  static const RecordShape concealed{"ApiKeys", fields, true};
  static const RecordShape described{"ApiKeys", fields, false};
  return conceal_values ? concealed : described;
}

Outcome<ApiKeys> to_api_keys(Outcome<RecordValues> fields) {
  if (!fields) return fields.failure();
  auto& v = fields.value();
  return ApiKeys{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>()};
}

}  // namespace

Outcome<ApiKeys> parse_api_keys(std::string_view text) {
  return to_api_keys(read_record_text(text, api_keys_shape(/*conceal_values=*/true)));
}

Outcome<ApiKeys> api_keys_from_value(const Json& value) {
  return to_api_keys(read_record_value(value, api_keys_shape(/*conceal_values=*/false)));
}

std::string api_keys_json_text(const ApiKeys& keys) {
  return "{\"api_key\":" + json_quote(keys.api_key) + ",\"api_secret\":" +
         json_quote(keys.api_secret) + ",\"passphrase\":" + json_quote(keys.passphrase) + "}";
}

}  // namespace korvex
