#include "state/coin_lists.hpp"

#include "common/strict_json.hpp"

namespace korvex {

std::optional<std::vector<std::string>> texts_of_array(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const Json& element : value) {
    if (!element.is_string()) return std::nullopt;
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

std::optional<Json> parse_json_document(std::string_view text) {
  // The library would skip a byte-order mark; a stored value may hold only white space
  // around its JSON.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Outcome<std::vector<std::string>> read_text_array(std::string_view text) {
  // Read as a stream, as the reader that wrote these messages does: the first fault in
  // text order decides, whether a wrong type or broken syntax, and a wrongly typed
  // array or object is reported before its opening bracket.
  JsonCursor cursor(text);
  const int c = cursor.peek_past_whitespace();
  if (c < 0) return cursor.peek_error("EOF while parsing a value");
  if (c != '[') return cursor.invalid_type("a sequence", /*conceal=*/false);
  if (auto entered = cursor.enter(); !entered) return entered.failure();
  std::vector<std::string> texts;
  bool first = true;
  for (;;) {
    auto more = cursor.next_element(first);
    if (!more) return more.failure();
    if (!more.value()) break;
    if (cursor.peek_past_whitespace() != '"') return cursor.invalid_type("a string", /*conceal=*/false);
    auto element = cursor.read_string();
    if (!element) return element.failure();
    texts.push_back(std::move(element.value()));
  }
  cursor.leave();
  cursor.eat();  // the `]`
  if (auto end = cursor.finish(); !end) return end.failure();
  return texts;
}

std::string compact_text_array(const std::vector<std::string>& coins) {
  return to_json_text(Json(coins));
}

}  // namespace korvex
