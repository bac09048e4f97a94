#include "common/text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "common/json.hpp"

namespace korvex {
namespace {

TEST(NumberFormat, PlainIsShortestRoundTripWithoutExponent) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {5, "5"},
      {0.1, "0.1"},
      {0.0000001, "0.0000001"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e21, "1000000000000000000000"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e-10, "0.00000000015"},
      {std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_plain(c.value), c.text) << c.text;
}

TEST(NumberFormat, FixedRoundsToNearestOnTheExactValue) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {1.005, 2, "1.00"},  // 1.005 is stored slightly below 1.005
      {2.675, 2, "2.67"},
      {0.125, 2, "0.12"},  // exact tie goes to even
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {10, 1, "10.0"},
      {-0.004, 2, "-0.00"},
      {1234.56789, 4, "1234.5679"},
      {0.1, 6, "0.100000"},
      {std::nan(""), 2, "NaN"},
      {-std::numeric_limits<double>::infinity(), 3, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << c.text;
}

TEST(NumberFormat, FixedIgnoresTheProcessLocale) {
  // The desktop toolkit sets the user's locale; a comma must never appear.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved = previous ? previous : "C";
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE locale";
  EXPECT_EQ(format_fixed(1.5, 2), "1.50");
  EXPECT_EQ(format_plain(0.25), "0.25");
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(NumberFormat, JsonNumbers) {
  struct Case {
    Json value;
    const char* text;
  } cases[] = {
      {Json(5.0), "5.0"},
      {Json(10.0), "10.0"},
      {Json(0.3), "0.3"},
      {Json(8), "8"},
      {Json(-3), "-3"},
      {Json(std::nan("")), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(1e300), "1e+300"},
      {Json::parse("2"), "2"},
      {Json::parse("2.0"), "2.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.value), c.text) << c.text;
}

TEST(JsonOutput, ObjectsHaveAscendingKeysAndRecordsKeepTheirOrder) {
  Json built = {{"b", 1}, {"a", {{"z", true}, {"c", nullptr}}}};
  EXPECT_EQ(to_json_text(built), R"({"a":{"c":null,"z":true},"b":1})");
  OrderedJson record;
  record["api_key"] = "k";
  record["api_secret"] = "s";
  record["passphrase"] = "p";
  EXPECT_EQ(to_json_text(record), R"({"api_key":"k","api_secret":"s","passphrase":"p"})");
  EXPECT_EQ(to_json_text(Json("bad \xff byte")), "\"bad \xEF\xBF\xBD byte\"");
}

TEST(Fill, ReplacesPlaceholdersInOrder) {
  EXPECT_EQ(fill("{} at line {} column {}", {"oops", "1", "7"}), "oops at line 1 column 7");
  EXPECT_EQ(fill("no holes", {"x"}), "no holes");
  EXPECT_EQ(fill("{} and {}", {"one"}), "one and {}");
  EXPECT_EQ(fill("{}{}", {"{}", "b"}), "{}b");
}

TEST(ParseDecimal, AcceptsWholeDecimalTextsOnly) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"1.5", true, 1.5},   {"-0.25", true, -0.25}, {"+3", true, 3},
      {"1e3", true, 1000},  {".5", true, 0.5},      {"1e400", true, HUGE_VAL},
      {"1e-400", true, 0},  {"", false, 0},         {" 1", false, 0},
      {"1 ", false, 0},     {"1,5", false, 0},      {"0x10", false, 0},
      {"--1", false, 0},    {"+-1", false, 0},      {"abc", false, 0},
      {"-Infinity", true, -HUGE_VAL}, {"inf", true, HUGE_VAL}, {"nan(12)", false, 0},
      {"infx", false, 0},
  };
  for (const auto& c : cases) {
    double out = -1;
    EXPECT_EQ(parse_decimal(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.value) << c.text;
    }
  }
  double nan_out = 0;
  EXPECT_TRUE(parse_decimal("NaN", nan_out));
  EXPECT_TRUE(std::isnan(nan_out));
}

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("plain ✅ 🚀"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe2\x9c"));          // truncated
}

TEST(Utf8, PrefixNeverEndsInsideACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string prefix;
  } cases[] = {
      {"short", 10, "short"},
      {"abcdef", 3, "abc"},
      {"a✅b", 1, "a"},
      {"a✅b", 2, "a"},
      {"a✅b", 3, "a"},
      {"a✅b", 4, "a✅"},
      {"🚀🚀", 7, "🚀"},
      {"é", 1, ""},
      {"ab\x80\x80\x80\x80\x80", 4, "ab\x80\x80"},  // not UTF-8: cut where the bound falls
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.max), c.prefix) << c.text << " " << c.max;
  }
}

}  // namespace
}  // namespace korvex
