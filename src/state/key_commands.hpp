#pragma once

#include <string>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "state/api_keys.hpp"
#include "state/app_context.hpp"
#include "state/settings_store.hpp"

namespace korvex {

/// The outcome of reading the exchange key record; each caller gives its own texts for
/// the three failures.
struct KeyRecord {
  enum class State {
    missing,     ///< nothing stored under `api_keys`
    wrong_form,  ///< not a text, or a protected text that does not open
    unparsable,  ///< a text that `parse_api_keys` refuses; `message` holds its reason
    found,       ///< `keys` holds the record
  };
  State state = State::missing;
  ApiKeys keys;
  std::string message;
};

/// Reads `api_keys` through `read_stored_secret`, then `parse_api_keys`.
KeyRecord read_key_record(SettingsStore& store);

/// The same after opening the store; fails only with the store's error text.
Outcome<KeyRecord> read_key_record(AppContext& ctx);

/// Stores the protected JSON text of `keys` under `api_keys` and saves:
/// "Keys saved securely". Nothing is stored when protection fails.
Outcome<std::string> save_api_keys(AppContext& ctx, const ApiKeys& keys);

/// The stored key record as a JSON value, or null when it is absent or in the wrong
/// form; a stored text that is not JSON fails with the reader's message.
Outcome<Json> get_api_keys(AppContext& ctx);

/// Whether any value is stored under `api_keys`; false when the store cannot be opened.
Outcome<bool> check_api_keys(AppContext& ctx);

/// The AI service key, or the empty text when it is absent or in the wrong form.
Outcome<std::string> get_openrouter_key(AppContext& ctx);

/// Stores the protected form of `key` (the empty text too) and saves: "OpenRouter key saved".
Outcome<std::string> save_openrouter_key(AppContext& ctx, const std::string& key);

}  // namespace korvex
