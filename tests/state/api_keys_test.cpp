#include "state/api_keys.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvex {
namespace {

bool same(const ApiKeys& a, const ApiKeys& b) {
  return a.api_key == b.api_key && a.api_secret == b.api_secret && a.passphrase == b.passphrase;
}

const ApiKeys kKeys{"k", "s", "p"};

TEST(ApiKeysReader, AcceptsTheObjectAndArrayForms) {
  const char* cases[] = {
      R"({"api_key":"k","api_secret":"s","passphrase":"p"})",
      R"({"passphrase":"p","api_key":"k","api_secret":"s"})",
      R"({"api_key":"k","extra":{"a":[1,2,{"b":null}]},"api_secret":"s","passphrase":"p","n":1e999})",
      R"({"api\u005fkey":"k","api_secret":"s","passphrase":"p"})",
      " \t\r\n{\"api_key\" : \"k\",\n \"api_secret\":\"s\", \"passphrase\":\"p\"}\n\n",
      R"(["k","s","p"])",
      R"([ "k" , "s" , "p" ])",
  };
  for (const char* text : cases) {
    auto keys = parse_api_keys(text);
    ASSERT_TRUE(keys.ok()) << text << ": " << keys.error();
    EXPECT_TRUE(same(keys.value(), kKeys)) << text;
  }
}

TEST(ApiKeysReader, TextFailuresCarryTheirPosition) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"api_key":"k","passphrase":"p"})", "missing field `api_secret` at line 1 column 32"},
      {"{}", "missing field `api_key` at line 1 column 2"},
      {"{\n  \"api_key\": \"k\",\n  \"api_secret\": \"s\"\n}", "missing field `passphrase` at line 4 column 1"},
      {R"(["k","s"])", "invalid length 2, expected struct ApiKeys with 3 elements at line 1 column 9"},
      {"[]", "invalid length 0, expected struct ApiKeys with 3 elements at line 1 column 2"},
      {R"(["k","s","p","x"])", "trailing characters at line 1 column 14"},
      {R"({"api_key":"k","api_key":"k2"})", "duplicate field `api_key` at line 1 column 24"},
      // Wrongly typed values are named by kind: a numeric secret must not be echoed.
      {R"({"api_key":"k","api_secret":12345,"passphrase":"p"})",
       "invalid type: integer, expected a string at line 1 column 33"},
      {R"(["k",true,"p"])", "invalid type: boolean `true`, expected a string at line 1 column 9"},
      {R"({"api_key":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"api_key":{"a":1}})", "invalid type: map, expected a string at line 1 column 11"},
      {"5", "invalid type: integer, expected struct ApiKeys at line 1 column 1"},
      {"1.5", "invalid type: floating point, expected struct ApiKeys at line 1 column 3"},
      {R"("hunter2")", "invalid type: string, expected struct ApiKeys at line 1 column 9"},
      {"null", "invalid type: null, expected struct ApiKeys at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct ApiKeys at line 1 column 4"},
      {R"({"api_key":"k","api_secret":"s","passphrase":"p"} x)", "trailing characters at line 1 column 51"},
      {R"({"api_key":"k")", "EOF while parsing an object at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"not json", "expected ident at line 1 column 2"},
      {"sk-abc", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto keys = parse_api_keys(c.text);
    ASSERT_FALSE(keys.ok()) << c.text;
    EXPECT_EQ(keys.error(), c.error) << c.text;
  }
}

TEST(ApiKeysReader, ValueFailuresHaveNoPositionAndDescribeWhatWasFound) {
  struct Case {
    Json value;
    const char* error;  // null: accepted as kKeys
  } cases[] = {
      {Json{{"api_key", "k"}, {"api_secret", "s"}, {"passphrase", "p"}, {"extra", {1, 2}}}, nullptr},
      {Json::array({"k", "s", "p"}), nullptr},
      {Json{{"api_key", "k"}, {"passphrase", "p"}}, "missing field `api_secret`"},
      {Json::array({"k", "s"}), "invalid length 2, expected struct ApiKeys with 3 elements"},
      {Json::array({"k", "s", "p", "x"}), "invalid length 4, expected fewer elements in array"},
      {Json{{"api_key", "k"}, {"api_secret", 7}, {"passphrase", "p"}}, "invalid type: integer `7`, expected a string"},
      {Json(5), "invalid type: integer `5`, expected struct ApiKeys"},
      {Json("x"), "invalid type: string \"x\", expected struct ApiKeys"},
      {Json(1.5), "invalid type: floating point `1.5`, expected struct ApiKeys"},
      {Json{{"api_key", {1}}}, "invalid type: sequence, expected a string"},
      {Json(nullptr), "invalid type: null, expected struct ApiKeys"},
      {Json(true), "invalid type: boolean `true`, expected struct ApiKeys"},
  };
  for (const auto& c : cases) {
    auto keys = api_keys_from_value(c.value);
    if (c.error == nullptr) {
      ASSERT_TRUE(keys.ok()) << c.value.dump() << ": " << keys.error();
      EXPECT_TRUE(same(keys.value(), kKeys)) << c.value.dump();
    } else {
      ASSERT_FALSE(keys.ok()) << c.value.dump();
      EXPECT_EQ(keys.error(), c.error) << c.value.dump();
    }
  }
}

TEST(ApiKeysText, IsCompactInDeclaredOrderAndReadsBack) {
  const ApiKeys keys{"key \"1\"", "sec\\ret\n\t\x01", "p\xc3\xa4ss/"};
  const std::string text = api_keys_json_text(keys);
  EXPECT_EQ(text,
            R"({"api_key":"key \"1\"","api_secret":"sec\\ret\n\t\u0001","passphrase":"p)"
            "\xc3\xa4"
            R"(ss/"})");
  auto back = parse_api_keys(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(same(back.value(), keys));
}

}  // namespace
}  // namespace korvex
