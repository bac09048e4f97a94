#include "state/exchanges.hpp"

#include "common/json.hpp"

namespace korvex {
namespace {

constexpr const char* kActiveKey = "active_exchange";
constexpr const char* kOnboardingKey = "onboarding_completed";
constexpr const char* kDefaultExchange = "OKX";

Status store_value(AppContext& ctx, const char* key, Json value) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return store.failure();
  return (*store)->update([&](SettingsStore::Edit& edit) { edit.set(key, std::move(value)); });
}

}  // namespace

std::vector<ExchangeInfo> supported_exchanges() {
  return {
      {"OKX", "OKX", true, true, "https://www.okx.com/join", "\u26A1",
       "Primary exchange with full spot trading, unified account, and US access."},
      {"Binance", "Binance", false, false, "https://accounts.binance.com/register",
       "\U0001F7E1",
       "World's largest exchange by volume. International only (Binance.US separate)."},
      {"Bybit", "Bybit", false, false, "https://www.bybit.com/register", "\U0001F536",
       "Top 3 exchange with V5 Unified API similar to OKX. International only."},
      {"Coinbase", "Coinbase Advanced", false, true, "https://www.coinbase.com/signup",
       "\U0001F535", "#1 US exchange with Advanced Trade API. Available in all 50 states."},
      {"Kraken", "Kraken", false, true, "https://www.kraken.com/sign-up", "\U0001F7E3",
       "Top 5 trusted exchange with US access. Strong EUR/USD fiat liquidity."},
  };
}

Outcome<std::string> get_supported_exchanges(AppContext&) {
  OrderedJson table = OrderedJson::array();
  for (const ExchangeInfo& e : supported_exchanges()) {
    table.push_back(OrderedJson{{"id", e.id},
                                {"name", e.name},
                                {"requires_passphrase", e.requires_passphrase},
                                {"us_available", e.us_available},
                                {"referral_link", e.referral_link},
                                {"logo_emoji", e.logo_emoji},
                                {"description", e.description}});
  }
  return to_json_text(table);
}

Outcome<std::string> get_active_exchange(AppContext& ctx) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return std::string(kDefaultExchange);
  std::optional<Json> stored = (*store)->get(kActiveKey);
  if (stored && stored->is_string()) return stored->get<std::string>();
  return std::string(kDefaultExchange);
}

Outcome<std::string> set_active_exchange(AppContext& ctx, const std::string& exchange_id) {
  Status saved = store_value(ctx, kActiveKey, exchange_id);
  if (!saved.ok()) return saved.failure();
  return "Active exchange set to " + exchange_id;
}

Outcome<bool> check_onboarding_complete(AppContext& ctx) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return false;
  std::optional<Json> stored = (*store)->get(kOnboardingKey);
  return stored && stored->is_boolean() && stored->get<bool>();
}

Outcome<std::string> set_onboarding_complete(AppContext& ctx) {
  Status saved = store_value(ctx, kOnboardingKey, true);
  if (!saved.ok()) return saved.failure();
  return std::string("Onboarding marked complete");
}

}  // namespace korvex
