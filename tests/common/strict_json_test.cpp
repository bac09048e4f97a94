#include "common/strict_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace korvex {
namespace {

struct ErrorCase {
  std::string text;
  const char* error;
};

void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    auto parsed = parse_json_text(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(StrictJson, StructureErrorsAndWhereTheyPoint) {
  // The column is the number of bytes of the line read when the fault is seen: the
  // offending byte itself for a misplaced byte, the end for a text cut short.
  expect_errors({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nx", "expected ident at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
  });
}

TEST(StrictJson, NumberErrors) {
  expect_errors({
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1.7976931348623159e308", "number out of range at line 1 column 22"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      // An exponent past 32 bits is refused at the digit that overflows it.
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
  });
}

TEST(StrictJson, StringErrors) {
  expect_errors({
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\)", "EOF while parsing a string at line 1 column 2"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // The line feed read is the last byte, so the place is the start of the next line.
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {std::string("\"a\0\"", 4), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},          // overlong
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},              // cut short
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},      // surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},  // > U+10FFFF
      {"\"\xe2\x82", "EOF while parsing a string at line 1 column 3"},
  });
}

TEST(StrictJson, PositionsAcrossLines) {
  expect_errors({
      {"[\n  1,\n]", "trailing comma at line 3 column 1"},
      {"{\n\"a\" 1}", "expected `:` at line 2 column 5"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"{\"a\":\r\n  tx}", "expected ident at line 2 column 4"},
      // Columns count bytes: "é" is two.
      {"[\"é\" 1]", "expected `,` or `]` at line 1 column 7"},
  });
}

TEST(StrictJson, NestingIsLimited) {
  const std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json_text(deepest_allowed).ok());
  expect_errors({
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
      {std::string(1000000, '['), "recursion limit exceeded at line 1 column 128"},
      {std::string(127, '['), "EOF while parsing a list at line 1 column 127"},
  });
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += R"({"a":)";
  expect_errors({{objects, "recursion limit exceeded at line 1 column 636"}});
}

TEST(StrictJson, IntegersStayIntegersAndFloatsRoundCorrectly) {
  enum Kind { unsigned_int, signed_int, float_num };
  struct Case {
    const char* text;
    Kind kind;
    double as_double;
  } cases[] = {
      {"0", unsigned_int, 0},
      {"5", unsigned_int, 5},
      {"-5", signed_int, -5},
      {"1.5", float_num, 1.5},
      {"0.1", float_num, 0.1},
      {"1E2", float_num, 100},
      {"2.5e-3", float_num, 0.0025},
      {"2.2250738585072011e-308", float_num, 2.2250738585072011e-308},
      {"1.7976931348623157e308", float_num, 1.7976931348623157e308},
      {"123456789012345678901234567890", float_num, 123456789012345678901234567890.0},
      {"18446744073709551616", float_num, 18446744073709551616.0},
      {"-9223372036854775809", float_num, -9223372036854775809.0},
      {"1e0000000000000000002", float_num, 100},
      {"1e-400", float_num, 0},
      {"0e99999999999", float_num, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_text(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    const Json& v = parsed.value();
    EXPECT_EQ(v.is_number_unsigned(), c.kind == unsigned_int) << c.text;
    EXPECT_EQ(v.is_number_integer() && !v.is_number_unsigned(), c.kind == signed_int) << c.text;
    EXPECT_EQ(v.is_number_float(), c.kind == float_num) << c.text;
    EXPECT_EQ(v.get<double>(), c.as_double) << c.text;
  }
  // Integers beyond a double's 53 bits keep every digit.
  EXPECT_EQ(parse_json_text("9007199254740993").value().get<std::uint64_t>(), 9007199254740993u);
  EXPECT_EQ(parse_json_text("18446744073709551615").value().get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_json_text("-9223372036854775808").value().get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
  // -0 has no integer form that keeps its sign.
  const Json minus_zero = parse_json_text("-0").value();
  ASSERT_TRUE(minus_zero.is_number_float());
  EXPECT_TRUE(std::signbit(minus_zero.get<double>()));
  EXPECT_TRUE(std::signbit(parse_json_text("-1e-400").value().get<double>()));
}

TEST(StrictJson, ReadsValues) {
  struct Case {
    std::string text;
    Json expected;
  } cases[] = {
      {R"("a\u00e9\ud83d\ude00\n")", Json("a\xc3\xa9\xf0\x9f\x98\x80\n")},
      {R"("\/\b\f\r\t\"\\")", Json("/\b\f\r\t\"\\")},
      {R"("\u0000")", Json(std::string(1, '\0'))},
      {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80\"", Json("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80")},
      {R"({"b":1,"a":[true,false,null,{}]})", Json{{"a", {true, false, nullptr, Json::object()}}, {"b", 1}}},
      {R"({"a":1,"a":2})", Json{{"a", 2}}},  // the last of a repeated key wins
      {" \t\r\n[]\n", Json::array()},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_text(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed.value(), c.expected) << c.text;
  }
}

TEST(StrictJson, LargeFlatInputs) {
  std::string numbers = "[";
  for (int i = 0; i < 200000; ++i) numbers += std::to_string(i) + (i % 2 ? ".5," : ",");
  numbers.back() = ']';
  auto parsed = parse_json_text(numbers);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed.value().size(), 200000u);
  EXPECT_EQ(parsed.value()[199999].get<double>(), 199999.5);

  const std::string long_text(8 << 20, 'a');
  auto text = parse_json_text("\"" + long_text + "\"");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value().get_ref<const std::string&>().size(), long_text.size());
  EXPECT_EQ(parse_json_text("\"" + long_text).error(),
            "EOF while parsing a string at line 1 column " + std::to_string(long_text.size() + 1));
}

TEST(DescribeJsonValue, NamesWhatWasFound) {
  struct Case {
    Json value;
    const char* description;
    const char* kind;
  } cases[] = {
      {Json(5), "integer `5`", "integer"},
      {Json(-3), "integer `-3`", "integer"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "integer `18446744073709551615`", "integer"},
      {Json(1.5), "floating point `1.5`", "floating point"},
      {Json(5.0), "floating point `5.0`", "floating point"},
      {Json(-0.0), "floating point `-0.0`", "floating point"},
      {Json(123456.789), "floating point `123456.789`", "floating point"},
      {Json(1e15), "floating point `1000000000000000.0`", "floating point"},
      {Json(1e16), "floating point `1e16`", "floating point"},
      {Json(1e300), "floating point `1e300`", "floating point"},
      {Json(1.25e20), "floating point `1.25e20`", "floating point"},
      {Json(0.0001), "floating point `0.0001`", "floating point"},
      {Json(1e-7), "floating point `1e-7`", "floating point"},
      {Json(-1.25e-7), "floating point `-1.25e-7`", "floating point"},
      {Json("x"), "string \"x\"", "string"},
      {Json("a\"b\\c\n\t\x01\x7f"), "string \"a\\\"b\\\\c\\n\\t\\u{1}\\u{7f}\"", "string"},
      {Json("caf\xc3\xa9"), "string \"caf\xc3\xa9\"", "string"},
      {Json(true), "boolean `true`", "boolean `true`"},
      {Json(false), "boolean `false`", "boolean `false`"},
      {Json(nullptr), "null", "null"},
      {Json::array({1}), "sequence", "sequence"},
      {Json::object(), "map", "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_json_value(c.value), c.description);
    EXPECT_EQ(describe_json_kind(c.value), c.kind);
  }
  EXPECT_EQ(invalid_type_text(describe_json_value(Json(5)), "a string"),
            "invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace korvex
