#include "common/record_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/strict_json.hpp"

namespace korvex {
namespace {

// A record of every field kind, shaped like the agent strategy.
const RecordShape kStrategy{"Strategy",
                            {{"id", FieldKind::text},
                             {"name", FieldKind::text},
                             {"enabled", FieldKind::boolean},
                             {"rules", FieldKind::any}}};

const char* const kWhole = R"({"id":"a","name":"n","enabled":true,"rules":{"x":[1]}})";

TEST(RecordReader, ReadsBothFormsFromText) {
  struct Case {
    std::string text;
    RecordValues expected;
  } cases[] = {
      {kWhole, {"a", "n", true, Json{{"x", {1}}}}},
      {R"(["a","n",false,null])", {"a", "n", false, nullptr}},
      {R"({"rules":[],"enabled":false,"name":"","id":"i"})", {"i", "", false, Json::array()}},
      // Unknown members are skipped whatever they hold, even what a read value may not.
      {R"({"x":[[{"deep":[1e999,"\ud800",-0]}]],"id":"a","name":"n","enabled":true,"rules":null,"id2":{}})",
       {"a", "n", true, nullptr}},
      // Nesting up to the reader's limit: the record's own object and 126 more levels.
      {"{\"skip\":" + std::string(126, '[') + std::string(126, ']') +
           R"(,"id":"a","name":"n","enabled":true,"rules":0})",
       {"a", "n", true, 0}},
  };
  for (const auto& c : cases) {
    auto record = read_record_text(c.text, kStrategy);
    ASSERT_TRUE(record.ok()) << c.text.substr(0, 80) << ": " << record.error();
    EXPECT_EQ(record.value(), c.expected) << c.text.substr(0, 80);
  }
}

TEST(RecordReader, TextFailuresAndWhereTheyPoint) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected struct Strategy at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Strategy at line 1 column 3"},
      {"null", "invalid type: null, expected struct Strategy at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {R"({"enabled":"true","id":"a","name":"n","rules":1})",
       "invalid type: string \"true\", expected a boolean at line 1 column 17"},
      // A container found where a scalar belongs is reported before it is read.
      {R"({"id":[1]})", "invalid type: sequence, expected a string at line 1 column 6"},
      {R"({"id":"a","name":"n","enabled":true})", "missing field `rules` at line 1 column 36"},
      {R"(["a","n",true])",
       "invalid length 3, expected struct Strategy with 4 elements at line 1 column 14"},
      {R"(["a","n",true,null,5])", "trailing characters at line 1 column 20"},
      {R"(["a","n",true,null,])", "trailing comma at line 1 column 20"},
      {R"(["a","n",true,null)", "EOF while parsing a list at line 1 column 18"},
      // A repeated member is refused as soon as its name is read, before its value.
      {R"({"id":"a", "id" :"b"})", "duplicate field `id` at line 1 column 16"},
      {R"({"id":"a","id"})", "duplicate field `id` at line 1 column 15"},
      {R"({"id":"a","id":)", "duplicate field `id` at line 1 column 14"},
      {"{\"id\":\"a\",\n\"name\":\"n\",\n\"enabled\":1}",
       "invalid type: integer `1`, expected a boolean at line 3 column 11"},
      // Skipped members are still well-formed JSON.
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {"{\"x\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":[})", "expected value at line 1 column 7"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {std::string(kWhole) + " x", "trailing characters at line 1 column 56"},
      {R"({"id":"a","name":"n","enabled":true,"rules":1,})", "trailing comma at line 1 column 47"},
      // The record itself is one level of the nesting limit.
      {R"({"rules":)" + std::string(127, '['), "recursion limit exceeded at line 1 column 136"},
  };
  for (const auto& c : cases) {
    auto record = read_record_text(c.text, kStrategy);
    ASSERT_FALSE(record.ok()) << c.text;
    EXPECT_EQ(record.error(), c.error) << c.text;
  }
}

// A member that is skipped must not get past what reading the whole text refuses.
TEST(RecordReader, SkippedMembersKeepTheReadersNestingLimit) {
  const auto nested = [](const std::string& open, std::size_t depth, const std::string& close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  const std::string rest = R"(,"id":"a","name":"n","enabled":true,"rules":0})";
  const std::string texts[] = {
      "{\"skip\":" + std::string(127, '[') + std::string(127, ']') + rest,
      "{\"skip\":" + std::string(100000, '[') + std::string(100000, ']') + rest,
      "{\"skip\":" + nested("{\"a\":", 127, "}") + rest,
      "{\"skip\":[" + nested("{\"a\":[", 63, "]}") + "]" + rest,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    Outcome<Json> whole = parse_json_text(text);
    ASSERT_FALSE(whole.ok());
    EXPECT_NE(whole.error().find("recursion limit exceeded at line 1 column "), std::string::npos) << whole.error();
    Outcome<RecordValues> record = read_record_text(text, kStrategy);
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error(), whole.error());
  }
}

TEST(RecordReader, ValueFailuresHaveNoPosition) {
  struct Case {
    Json value;
    const char* error;
  } cases[] = {
      // Members are examined in ascending key order.
      {Json{{"id", 5}, {"enabled", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {Json{{"id", "a"}, {"name", "n"}, {"enabled", true}}, "missing field `rules`"},
      {Json::array({"a", "n", true}), "invalid length 3, expected struct Strategy with 4 elements"},
      {Json::array({"a", "n", true, nullptr, 5}), "invalid length 5, expected fewer elements in array"},
      {Json::array({"a", 2, true, nullptr, 5}), "invalid type: integer `2`, expected a string"},
      {Json(2.5), "invalid type: floating point `2.5`, expected struct Strategy"},
      {Json(nullptr), "invalid type: null, expected struct Strategy"},
  };
  for (const auto& c : cases) {
    auto record = read_record_value(c.value, kStrategy);
    ASSERT_FALSE(record.ok()) << c.value.dump();
    EXPECT_EQ(record.error(), c.error) << c.value.dump();
  }
  auto record = read_record_value(Json::array({"a", "n", false, {{"k", 1}}}), kStrategy);
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ(record.value()[3], (Json{{"k", 1}}));
}

TEST(RecordReader, SingleValuesOfAKind) {
  struct Case {
    Json value;
    FieldKind kind;
    const char* error;  // null: accepted
  } cases[] = {
      {Json(5), FieldKind::text, "invalid type: integer `5`, expected a string"},
      {Json("1"), FieldKind::number, "invalid type: string \"1\", expected f64"},
      {Json("true"), FieldKind::boolean, "invalid type: string \"true\", expected a boolean"},
      {Json(nullptr), FieldKind::text, "invalid type: null, expected a string"},
      {Json(3), FieldKind::number, nullptr},
      {Json(nullptr), FieldKind::any, nullptr},
  };
  for (const auto& c : cases) {
    auto read = read_kind_value(c.value, c.kind);
    if (c.error == nullptr) {
      EXPECT_TRUE(read.ok()) << c.value.dump();
    } else {
      ASSERT_FALSE(read.ok()) << c.value.dump();
      EXPECT_EQ(read.error(), c.error);
    }
  }
  EXPECT_TRUE(read_kind_value(Json(3), FieldKind::number).value().is_number_float());
  EXPECT_EQ(read_kind_value(Json(123), FieldKind::text, true).error(),
            "invalid type: integer, expected a string");
}

}  // namespace
}  // namespace korvex
