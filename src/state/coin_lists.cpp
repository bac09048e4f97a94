#include "state/coin_lists.hpp"

#include "common/strict_json.hpp"
#include "common/text.hpp"

namespace korvex {
namespace {

/// Walks an already valid JSON text to name where a value of the wrong shape stands,
/// counting lines and columns as the reader does (the column of the last byte read).
class PositionWalker {
 public:
  explicit PositionWalker(std::string_view text) : text_(text) {}

  void skip_space() {
    while (i_ < text_.size() && is_space(text_[i_])) step();
  }
  bool at(char c) const { return i_ < text_.size() && text_[i_] == c; }
  void step() {
    if (text_[i_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++i_;
  }
  /// Reads a scalar to its last byte, or only the opening bracket of a container: where
  /// a reader that wanted another shape stops.
  void read_to_mismatch() {
    if (at('[') || at('{')) {
      step();
      return;
    }
    skip_value();
  }
  void skip_value() {
    if (at('"')) {
      step();
      while (i_ < text_.size() && !at('"')) {
        if (at('\\')) step();
        if (i_ < text_.size()) step();
      }
      if (i_ < text_.size()) step();
      return;
    }
    if (at('[') || at('{')) {
      int depth = 0;
      do {
        if (at('"')) {
          skip_value();
          continue;
        }
        if (at('[') || at('{')) ++depth;
        if (at(']') || at('}')) --depth;
        step();
      } while (depth > 0 && i_ < text_.size());
      return;
    }
    while (i_ < text_.size() && !is_space(text_[i_]) && !at(',') && !at(']') && !at('}')) step();
  }
  std::string position() const {
    return fill(" at line {} column {}", {std::to_string(line_), std::to_string(column_)});
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  std::string_view text_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
};

std::string invalid_type(const Json& found, const char* expected) {
  return fill("invalid type: {}, expected {}", {describe_json_value(found), expected});
}

}  // namespace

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
  Outcome<Json> parsed = parse_json_text(text);
  if (!parsed.ok()) return parsed.failure();
  const Json& value = parsed.value();
  if (auto texts = texts_of_array(value)) return *texts;

  PositionWalker walker(text);
  walker.skip_space();
  if (!value.is_array()) {
    walker.read_to_mismatch();
    return fail(invalid_type(value, "a sequence") + walker.position());
  }
  walker.step();  // the opening bracket
  for (const Json& element : value) {
    walker.skip_space();
    if (!element.is_string()) {
      walker.read_to_mismatch();
      return fail(invalid_type(element, "a string") + walker.position());
    }
    walker.skip_value();
    walker.skip_space();
    if (walker.at(',')) walker.step();
  }
  // Not reached: an array that is not all strings holds a non-string element.
  return fail(invalid_type(value, "a sequence") + walker.position());
}

std::string compact_text_array(const std::vector<std::string>& coins) {
  return to_json_text(Json(coins));
}

}  // namespace korvex
