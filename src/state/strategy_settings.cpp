#include "state/strategy_settings.hpp"

namespace korvex {

namespace {

Outcome<std::string> stored_text_or(AppContext& ctx, const char* key, const char* defaults) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return store.failure();
  std::optional<Json> value = store.value()->get(key);
  if (value && value->is_string()) return value->get<std::string>();
  return std::string(defaults);
}

Outcome<std::string> store_as_text(AppContext& ctx, const char* key, const Json& value, const char* saved) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return store.failure();
  store.value()->set(key, to_json_text(value));
  Status written = store.value()->save();
  if (!written.ok()) return written.failure();
  return std::string(saved);
}

}  // namespace

Outcome<std::string> get_strategy_settings(AppContext& ctx) {
  return stored_text_or(ctx, "strategy_settings", kDefaultStrategySettings);
}

Outcome<std::string> update_strategy_settings(AppContext& ctx, const Json& settings) {
  return store_as_text(ctx, "strategy_settings", settings, "Strategy settings saved");
}

Outcome<std::string> get_ai_settings(AppContext& ctx) { return stored_text_or(ctx, "ai_settings", kDefaultAiSettings); }

Outcome<std::string> save_ai_settings(AppContext& ctx, const Json& settings) {
  return store_as_text(ctx, "ai_settings", settings, "AI settings saved");
}

}  // namespace korvex
