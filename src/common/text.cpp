#include "common/text.hpp"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <cctype>
#include <cmath>
#include <limits>
#include <system_error>

namespace korvex {

namespace {

std::string non_finite(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

}  // namespace

std::string format_plain(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  // Shortest round-trip digits in fixed notation; 1e308 needs 309 digits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

std::string format_fixed(double value, int decimals) {
  if (!std::isfinite(value)) return non_finite(value);
  if (decimals < 0) decimals = 0;
  std::string out(400 + static_cast<size_t>(decimals), '\0');
  auto [end, ec] = std::to_chars(out.data(), out.data() + out.size(), value,
                                 std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "NaN";
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(pattern.size() + 16 * args.size());
  auto arg = args.begin();
  size_t pos = 0;
  while (pos < pattern.size()) {
    size_t hole = pattern.find("{}", pos);
    if (hole == std::string_view::npos || arg == args.end()) {
      out.append(pattern.substr(pos));
      break;
    }
    out.append(pattern.substr(pos, hole - pos));
    out.append(*arg++);
    pos = hole + 2;
  }
  return out;
}

bool parse_decimal(std::string_view text, double& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return false;
  if (std::isalpha(static_cast<unsigned char>(digits.front()))) {
    // Only the plain spellings; from_chars would also take "nan(payload)".
    std::string word(digits);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == "nan") {
      out = negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    if (word == "inf" || word == "infinity") {
      out = negative ? -HUGE_VAL : HUGE_VAL;
      return true;
    }
    return false;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (end != digits.data() + digits.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value untouched on range errors; strtod rounds to inf or 0
    // as a float reader should. The C locale keeps the decimal point a dot.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    std::string copy(digits);
    value = strtod_l(copy.c_str(), nullptr, c_locale);
  } else if (ec != std::errc()) {
    return false;
  }
  out = negative ? -value : value;
  return true;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(bytes[i]);
    size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Back to the first byte of the character that the bound falls in: at most three
  // continuation bytes, as a longer run is not UTF-8.
  std::size_t start = max_bytes;
  for (int step = 0; step < 3 && start > 0 && (byte(start) & 0xC0) == 0x80; ++step) --start;
  const unsigned char lead = byte(start);
  const std::size_t length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
  return text.substr(0, start + length > max_bytes ? start : max_bytes);
}

}  // namespace korvex
