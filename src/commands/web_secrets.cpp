#include "commands/web_secrets.hpp"

#include "state/key_commands.hpp"

namespace korvex {

namespace {

bool is_mask(const std::string& field) { return field == kSecretMask; }

}  // namespace

Outcome<Json> get_api_keys_over_http(AppContext& ctx) {
  Outcome<Json> stored = get_api_keys(ctx);
  if (!stored.ok()) return stored.failure();
  if (stored->is_null()) return Json(nullptr);
  // Only a well-formed record is shown; anything else could hold a secret anywhere.
  Outcome<ApiKeys> keys = api_keys_from_value(*stored);
  if (!keys.ok()) return Json(nullptr);
  Json shown = Json::object();
  shown["api_key"] = keys->api_key;
  shown["api_secret"] = std::string(kSecretMask);
  shown["passphrase"] = std::string(kSecretMask);
  return shown;
}

Outcome<std::string> get_openrouter_key_over_http(AppContext& ctx) {
  Outcome<std::string> key = get_openrouter_key(ctx);
  if (!key.ok()) return key.failure();
  if (key->empty()) return std::string();
  return std::string(kSecretMask);
}

Outcome<std::string> save_api_keys_over_http(AppContext& ctx, const ApiKeys& keys) {
  if (!is_mask(keys.api_key) && !is_mask(keys.api_secret) && !is_mask(keys.passphrase)) {
    return save_api_keys(ctx, keys);
  }
  Outcome<KeyRecord> stored = read_key_record(ctx);
  if (!stored.ok()) return stored.failure();
  if (stored->state != KeyRecord::State::found) {
    return fail("No readable API keys are stored to keep; enter all three fields");
  }
  ApiKeys merged = keys;
  if (is_mask(merged.api_key)) merged.api_key = stored->keys.api_key;
  if (is_mask(merged.api_secret)) merged.api_secret = stored->keys.api_secret;
  if (is_mask(merged.passphrase)) merged.passphrase = stored->keys.passphrase;
  return save_api_keys(ctx, merged);
}

Outcome<std::string> save_openrouter_key_over_http(AppContext& ctx, const std::string& key) {
  if (!is_mask(key)) return save_openrouter_key(ctx, key);
  Outcome<std::string> stored = get_openrouter_key(ctx);
  if (!stored.ok()) return stored.failure();
  if (stored->empty()) return fail("No OpenRouter key is stored to keep; enter the key");
  return std::string("OpenRouter key saved");
}

}  // namespace korvex
