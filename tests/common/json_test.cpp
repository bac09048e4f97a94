#include "common/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace korvex {
namespace {

TEST(JsonNumbers, FloatsTakeTheShortestDigitsWithTheLibrarysLayout) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      // Values the library's own writer made longer than needed.
      {0.72752, "0.72752"},
      {8.169543, "8.169543"},
      {5.0, "5.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {50000.0, "50000.0"},
      {1.5, "1.5"},
      {0.3, "0.3"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.789, "123456.789"},
      // The point within 15 digits: plain; whole values keep ".0".
      {100000000000000.0, "100000000000000.0"},
      {123456789012345.0, "123456789012345.0"},
      {999999999999999.9, "999999999999999.9"},
      {1e15, "1e+15"},
      {1234567890123456.0, "1.234567890123456e+15"},
      {1e21, "1e+21"},
      // Up to four zeros after the point: plain.
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {-2.5e-07, "-2.5e-07"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {nan, "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_float_text(c.value), c.text);
    EXPECT_EQ(to_json_text(Json(c.value)), c.text);
  }
}

TEST(JsonNumbers, EveryShapeOfDocumentWritesItsFloatsShortest) {
  struct Case {
    Json value;
    const char* text;
  } cases[] = {
      {Json{{"BTC", 0.72752}, {"ETH", 8.169543}}, R"({"BTC":0.72752,"ETH":8.169543})"},
      {Json::array({1, -2, 3.0, 0.72752, nullptr, true, "x"}), R"([1,-2,3.0,0.72752,null,true,"x"])"},
      {Json{{"n", std::numeric_limits<std::uint64_t>::max()}, {"m", std::numeric_limits<std::int64_t>::min()}},
       R"({"m":-9223372036854775808,"n":18446744073709551615})"},
      {Json{{"a\"b\n", Json::object()}, {"é", Json::array()}}, R"({"a\"b\n":{},"é":[]})"},
      {Json("bad \xff byte"), "\"bad \xEF\xBF\xBD byte\""},
      {Json{{"k\x01", "\x1f"}}, R"({"k\u0001":"\u001f"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_json_text(c.value), c.text);
  }
  OrderedJson record;
  record["z"] = 0.72752;
  record["a"] = 1.0;
  EXPECT_EQ(to_json_text(record), R"({"z":0.72752,"a":1.0})");
  EXPECT_EQ(to_json_text_indented(Json{{"b", Json::array({8.169543, 2})}, {"a", "t"}, {"c", Json::object()}}, 2),
            "{\n  \"a\": \"t\",\n  \"b\": [\n    8.169543,\n    2\n  ],\n  \"c\": {}\n}");
}

/// The shortest round-trip digits of `value` and the power of ten of the first one, as
/// std::to_chars finds them.
std::pair<std::string, int> shortest_digits(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  EXPECT_EQ(ec, std::errc());
  std::string sci(buf, end);
  std::string digits;
  const std::size_t e = sci.find('e');
  for (std::size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  return {digits, std::stoi(sci.substr(e + 1))};
}

/// The digits of a written JSON number, without sign, point, leading or trailing
/// zeros, and the power of ten of the first one.
std::pair<std::string, int> written_digits(const std::string& text) {
  std::string mantissa = text;
  int exp10 = 0;
  if (const std::size_t e = text.find('e'); e != std::string::npos) {
    mantissa = text.substr(0, e);
    exp10 = std::stoi(text.substr(e + 1));
  }
  if (!mantissa.empty() && mantissa[0] == '-') mantissa.erase(0, 1);
  std::size_t point = mantissa.find('.');
  if (point == std::string::npos) point = mantissa.size();
  std::string digits = mantissa.substr(0, point) + (point < mantissa.size() ? mantissa.substr(point + 1) : "");
  int first_power = static_cast<int>(point) - 1 + exp10;
  std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return {"0", 0};
  first_power -= static_cast<int>(lead);
  digits.erase(0, lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return {digits, first_power};
}

TEST(JsonNumbers, RandomFloatsReadBackWithTheDigitsOfToChars) {
  std::mt19937_64 random(20261215);
  std::uniform_int_distribution<int> digit_count(1, 17);
  std::uniform_int_distribution<int> power(-12, 20);
  for (int i = 0; i < 200000; ++i) {
    double value = 0;
    if (i % 2 == 0) {
      // Any bit pattern: every magnitude, subnormals included.
      std::uint64_t bits = random();
      std::memcpy(&value, &bits, sizeof value);
      if (!std::isfinite(value)) continue;
    } else {
      // Decimal values of 1 to 17 digits, as prices and sizes are.
      std::uint64_t mantissa = random() % 100000000000000000ull;
      const int digits = digit_count(random);
      std::uint64_t limit = 1;
      for (int d = 0; d < digits; ++d) limit *= 10;
      value = static_cast<double>(mantissa % limit) * std::pow(10.0, power(random) - digits);
    }
    const std::string text = to_json_text(Json(value));
    SCOPED_TRACE(text);
    Json back = Json::parse(text);
    ASSERT_TRUE(back.is_number_float());
    const double read = back.get<double>();
    ASSERT_EQ(std::memcmp(&read, &value, sizeof value), 0) << "does not read back";
    if (value == 0) continue;
    const auto expected = shortest_digits(value);
    const auto got = written_digits(text);
    ASSERT_EQ(got.first, expected.first);
    ASSERT_EQ(got.second, expected.second);
  }
}

}  // namespace
}  // namespace korvex
