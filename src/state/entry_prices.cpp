#include "state/entry_prices.hpp"

#include <cmath>

#include "common/text.hpp"
#include "state/bot_purchased.hpp"
#include "state/coin_lists.hpp"
#include "state/process_state.hpp"

namespace korvex {
namespace {

constexpr const char* kKey = "cost_overrides";

std::optional<EntryPrices> prices_of_object(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  EntryPrices prices;
  for (const auto& [coin, price] : value.items()) {
    if (!price.is_number()) return std::nullopt;
    prices[coin] = price.get<double>();
  }
  return prices;
}

Json object_of(const EntryPrices& prices) {
  Json object = Json::object();
  for (const auto& [coin, price] : prices) object[coin] = price;
  return object;
}

}  // namespace

EntryPrices entry_prices_of(const std::optional<Json>& stored) {
  if (!stored) return {};
  if (auto prices = prices_of_object(*stored)) return *prices;
  if (stored->is_string()) {
    if (auto document = parse_json_document(stored->get_ref<const std::string&>())) {
      if (auto prices = prices_of_object(*document)) return *prices;
    }
  }
  return {};
}

EntryPrices load_entry_prices(AppContext& ctx) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return {};
  return entry_prices_of((*store)->get(kKey));
}

void set_entry_price_override(AppContext& ctx, const std::string& coin, double price, PurchaseMark mark) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return;
  const bool keep = std::isfinite(price) && price > 0.0;
  // The save's outcome is ignored: bookkeeping never fails its caller, and the change
  // stays in the store's memory for the next save.
  (void)(*store)->update([&](SettingsStore::Edit& edit) {
    EntryPrices prices = entry_prices_of(edit.get(kKey));
    if (keep) {
      prices[coin] = price;
    } else {
      prices.erase(coin);
    }
    edit.set(kKey, object_of(prices));
    if (mark == PurchaseMark::add) mark_bot_purchased(edit, coin);
    if (mark == PurchaseMark::remove) unmark_bot_purchased(edit, coin);
  });
  if (keep) {
    append_bot_log(ctx, fill("[System] Auto-saved entry price override for {}: ${}",
                             {coin, format_fixed(price, 4)}));
  } else {
    append_bot_log(ctx, "[System] Removed entry price override for sold asset: " + coin);
  }
}

Outcome<std::string> get_cost_overrides(AppContext& ctx) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return store.failure();
  return to_json_text(object_of(entry_prices_of((*store)->get(kKey))));
}

Outcome<std::string> save_cost_overrides(AppContext& ctx, const Json& overrides) {
  Outcome<SettingsStore*> store = ctx.open_settings();
  if (!store.ok()) return store.failure();
  if (!prices_of_object(overrides)) {
    // Saying "saved" here would hide that nothing was stored.
    return fail("Entry prices must be a JSON object of numbers; nothing was changed");
  }
  // Through the update step, so that a bookkeeping write running at the same moment
  // cannot bring back the prices this replaces.
  Status saved = (*store)->update([&](SettingsStore::Edit& edit) { edit.set(kKey, overrides); });
  if (!saved.ok()) return saved.failure();
  return std::string("Cost overrides saved");
}

}  // namespace korvex
