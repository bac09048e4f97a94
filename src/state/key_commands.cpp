#include "state/key_commands.hpp"

#include "common/strict_json.hpp"
#include "state/secrets.hpp"

namespace korvex {

namespace {

constexpr const char* kApiKeysKey = "api_keys";
constexpr const char* kOpenRouterKey = "openrouter_key";

/// Protects `plain`, stores it under `key` and saves; nothing is stored when protection fails.
Status store_secret(SettingsStore& store, const std::string& key, const std::string& plain) {
  Outcome<std::string> sealed = protect_secret(store.file().parent_path(), key, plain);
  if (!sealed.ok()) return sealed.failure();
  store.set(key, std::move(sealed).value());
  return store.save();
}

}  // namespace

KeyRecord read_key_record(SettingsStore& store) {
  KeyRecord record;
  StoredSecret secret = read_stored_secret(store, kApiKeysKey);
  switch (secret.state) {
    case StoredSecret::State::absent:
      record.state = KeyRecord::State::missing;
      return record;
    case StoredSecret::State::wrong_form:
      record.state = KeyRecord::State::wrong_form;
      return record;
    case StoredSecret::State::text:
      break;
  }
  Outcome<ApiKeys> keys = parse_api_keys(secret.text);
  if (!keys.ok()) {
    record.state = KeyRecord::State::unparsable;
    record.message = keys.error();
    return record;
  }
  record.state = KeyRecord::State::found;
  record.keys = std::move(keys).value();
  return record;
}

Outcome<KeyRecord> read_key_record(AppContext& ctx) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return store.failure();
  return read_key_record(*store.value());
}

Outcome<std::string> save_api_keys(AppContext& ctx, const ApiKeys& keys) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return store.failure();
  Status saved = store_secret(*store.value(), kApiKeysKey, api_keys_json_text(keys));
  if (!saved.ok()) return saved.failure();
  return std::string("Keys saved securely");
}

Outcome<Json> get_api_keys(AppContext& ctx) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return store.failure();
  StoredSecret secret = read_stored_secret(*store.value(), kApiKeysKey);
  if (!secret.is_text()) return Json(nullptr);
  return parse_json_text(secret.text);
}

Outcome<bool> check_api_keys(AppContext& ctx) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return false;
  return store.value()->has(kApiKeysKey);
}

Outcome<std::string> get_openrouter_key(AppContext& ctx) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return store.failure();
  StoredSecret secret = read_stored_secret(*store.value(), kOpenRouterKey);
  if (!secret.is_text()) return std::string();
  return std::move(secret.text);
}

Outcome<std::string> save_openrouter_key(AppContext& ctx, const std::string& key) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return store.failure();
  Status saved = store_secret(*store.value(), kOpenRouterKey, key);
  if (!saved.ok()) return saved.failure();
  return std::string("OpenRouter key saved");
}

}  // namespace korvex
