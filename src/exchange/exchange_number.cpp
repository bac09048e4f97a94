#include "exchange/exchange_number.hpp"

#include "common/text.hpp"

namespace korvex {

std::optional<double> exchange_number(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // The float reader also takes "nan(...)" payloads, which are no decimal text.
  if (text.find('(') != std::string::npos) return std::nullopt;
  double out = 0;
  if (!parse_decimal(text, out)) return std::nullopt;
  return out;
}

std::optional<double> exchange_number(const Json& row, std::string_view name) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(std::string(name));
  if (it == row.end()) return std::nullopt;
  return exchange_number(*it);
}

}  // namespace korvex
