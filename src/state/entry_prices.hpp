#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// Entry price by coin, in USDT per unit, as kept under `cost_overrides`.
using EntryPrices = std::unordered_map<std::string, double>;

/// The one reading of a stored `cost_overrides` value: an object whose every member is a
/// JSON number, or a text holding exactly such an object (white space around it
/// allowed), gives the map; anything else (absent included) gives an empty map.
EntryPrices entry_prices_of(const std::optional<Json>& stored);

/// The stored entry prices; an empty map when the settings store cannot be opened.
EntryPrices load_entry_prices(AppContext& ctx);

/// What the same save does to the coin's bot-purchased mark (`add_bot_purchased`,
/// `remove_bot_purchased`), so that a trade's books cost one write.
enum class PurchaseMark { keep, add, remove };

/// Records `price` as the coin's entry price when it is finite and above 0, otherwise
/// removes the coin's entry, and logs what it did. Never fails: without a settings store
/// nothing happens; a failed save keeps the change in the store's memory.
void set_entry_price_override(AppContext& ctx, const std::string& coin, double price,
                              PurchaseMark mark = PurchaseMark::keep);

/// Removes the coin's entry price (logged even when it had none).
inline void clear_entry_price_override(AppContext& ctx, const std::string& coin) {
  set_entry_price_override(ctx, coin, 0.0);
}

/// The entry prices as a compact JSON object text, every price a JSON float ("{}" when
/// empty). Fails with the store's error text.
Outcome<std::string> get_cost_overrides(AppContext& ctx);

/// Replaces the whole entry-price map with `overrides` when it is an object of numbers
/// ({} clears it) and answers "Cost overrides saved". Any other value (null included)
/// changes nothing and fails. Fails with the store's error text when the store cannot
/// be opened or saved.
Outcome<std::string> save_cost_overrides(AppContext& ctx, const Json& overrides);

}  // namespace korvex
