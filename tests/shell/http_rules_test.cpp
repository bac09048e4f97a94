#include "shell/http_rules.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(DecodeUtf8Lossy, ReplacesEachMaximalIllFormedPart) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x9C\x85 \xF0\x9F\x94\x92", "caf\xC3\xA9 \xE2\x9C\x85 \xF0\x9F\x94\x92"},
      {"a\xFF" "b", "a" + kFffd + "b"},
      {"\x80\x80", kFffd + kFffd},
      {"\xC3", kFffd},                           // truncated at the end
      {"\xE2\x9C", kFffd},                       // one part for a truncated sequence
      {"\xE2\x9C" "A", kFffd + "A"},
      {"\xC0\xAF", kFffd + kFffd},               // overlong form
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},   // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // beyond U+10FFFF
      {"\xF0\x9F\x94" "x", kFffd + "x"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_utf8_lossy(in), out);
}

TEST(ApiArgumentsOfBody, EmptyOrInvalidBodiesAreNull) {
  const std::pair<std::string, Json> cases[] = {
      {"", nullptr},
      {"   ", nullptr},
      {"not json", nullptr},
      {R"({"a":1)", nullptr},
      {R"({"a":1} {"b":2})", nullptr},
      {R"({"a":1})", Json{{"a", 1}}},
      {" [1, 2] \n", Json::array({1, 2})},
      {R"("text")", "text"},
      {"{\"message\":\"a\xFFz\"}", Json{{"message", "a" + kFffd + "z"}}},
  };
  for (const auto& [body, args] : cases) EXPECT_EQ(api_arguments_of_body(body), args) << body;
}

TEST(IsJsonContentType, IgnoresCaseAndParameters) {
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {" application/json ;charset=UTF-8", true},
      {"", false},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"application/jsonp", false},
      {"application/json-patch+json", false},
      {"text/plain; application/json", false},
  };
  for (const auto& [type, json] : cases) EXPECT_EQ(is_json_content_type(type), json) << type;
}

TEST(FilePathForTarget, KeepsTheTargetAsReceived) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/index-BcTaItXg.js?v=2", "assets/index-BcTaItXg.js?v=2"},
      {"/assets%2Findex.css", "assets%2Findex.css"},
      {"//index.html", "/index.html"},
      {"*", ""},
      {"", ""},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(file_path_for_target(target), path) << target;
}

}  // namespace
}  // namespace korvex
