#pragma once

#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace korvex {

/// The exchange's decimal texts: the member `name` of `row` read as a 64-bit float when
/// it is a JSON text holding a decimal number (optional sign, digits with at most one
/// point and at least one digit, optional exponent; inf, infinity and nan in any letter
/// case). Nothing when the member is absent, is not a text, or has any other form.
std::optional<double> exchange_number(const Json& row, std::string_view name);

/// The same rule on a value already taken out of its row.
std::optional<double> exchange_number(const Json& value);

}  // namespace korvex
