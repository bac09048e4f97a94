#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace korvex {

/// A 64-bit float as plain decimal text with the fewest digits that read back to the
/// same value, never with an exponent: 5, 0.1, 0.0000001, -0, NaN, inf, -inf.
std::string format_plain(double value);

/// A 64-bit float with exactly `decimals` digits after the point, rounded to nearest
/// (ties to even on the exact binary value), independent of the process locale.
std::string format_fixed(double value, int decimals);

/// Replaces each "{}" of `pattern`, left to right, with the next argument. Surplus
/// placeholders stay as they are; surplus arguments are dropped.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

/// Reads a whole text as a decimal number (optional sign, digits, fraction, exponent;
/// also inf and NaN spellings). Answers false when any character is left over.
bool parse_decimal(std::string_view text, double& out);

/// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a
/// UTF-8 character; a view of the same bytes. Bytes that are not UTF-8 are cut anywhere.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace korvex
