#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "exchange/balances.hpp"
#include "state/api_keys.hpp"
#include "state/app_context.hpp"
#include "state/coin_claims.hpp"
#include "state/settings_store.hpp"

namespace korvex {

/// Whether a balance row holds the quote side itself ("USD" or "USDT", exactly), which
/// the whole-portfolio operations never sell.
bool is_cash_row(const Balance& row);

/// The price of a held coin: the last traded price when the exchange gives one, else
/// `eq_usd` / `avail` when both are above 0. `usable` is false when there is a price
/// but it is not a finite number above 0 (a ticker's "inf", "NaN" or "0"); `price` is
/// nothing when neither source gives one.
struct HoldingPrice {
  std::optional<double> price;
  bool usable = false;
};
HoldingPrice holding_price(AppContext& ctx, const std::string& inst_id, const Balance& row);

/// `sell_position` of the row's whole available amount, with the coin claimed for the
/// sale. Fails with `kCoinBusySale` when another sale or buy of the coin is under way,
/// and with `kSoldSinceRead` when a sale of it was counted after `seen` was copied (the
/// row is then stale), without any request. `seen` must be copied from
/// `ctx.trade_counts` before the balances are read.
Outcome<std::string> sell_holding(AppContext& ctx, const ApiKeys& keys, const Balance& row, const TradeCounts& seen);

/// The stored strategy settings when they are a text holding a JSON object; nothing for
/// any other value, text or absence.
std::optional<Json> strategy_object(SettingsStore& store);

/// The member `key` of `settings` when it is a finite JSON number (integer, fraction or
/// exponent); nothing otherwise.
std::optional<double> finite_number(const std::optional<Json>& settings, const char* key);

/// Whether a paper sale has already sold this row's holding: same coin, same amount and
/// same average cost as when it was sold, with no change of trading mode since.
bool sold_on_paper(AppContext& ctx, const Balance& row);

/// Remembers the holding of `row` when `sale_text` tells of a simulated sale.
void note_sale(AppContext& ctx, const Balance& row, const std::string& sale_text);

}  // namespace korvex
