#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/outcome.hpp"

namespace korvex {

/// The exchange key record.
struct ApiKeys {
  std::string api_key;
  std::string api_secret;
  std::string passphrase;
};

/// Reads a key record from JSON text: an object with the three string members (others
/// skipped) or an array of three strings. Failures carry the reader's message and its
/// position ("missing field `api_secret` at line 1 column 32"). A wrongly typed value is
/// named by its kind only ("invalid type: integer, expected a string"), never its digits.
Outcome<ApiKeys> parse_api_keys(std::string_view text);

/// The same rules on an already parsed value, such as a command argument; failures carry
/// no position and name a wrongly typed value in full, as the JSON reader describes it
/// ("invalid type: string \"x\", expected struct ApiKeys").
Outcome<ApiKeys> api_keys_from_value(const Json& value);

/// The record as compact JSON text, members in the order api_key, api_secret, passphrase.
std::string api_keys_json_text(const ApiKeys& keys);

}  // namespace korvex
