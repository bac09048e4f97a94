#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/outcome.hpp"

namespace korvex {

/// The elements of a JSON array whose every element is a string; nothing otherwise.
std::optional<std::vector<std::string>> texts_of_array(const Json& value);

/// One JSON document: only white space may stand before and after it. Nothing when
/// the text is not such a document.
std::optional<Json> parse_json_document(std::string_view text);

/// Reads a text as a JSON array of strings, in order. A failure carries the reader's
/// message and position, "{} at line {} column {}", also when the text is JSON of
/// another shape ("invalid type: integer `1`, expected a string at line 1 column 2").
Outcome<std::vector<std::string>> read_text_array(std::string_view text);

/// Compact JSON array text of the coins, in the order given: ["BTC","SOL"].
std::string compact_text_array(const std::vector<std::string>& coins);

}  // namespace korvex
