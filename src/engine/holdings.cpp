#include "engine/holdings.hpp"

#include <cmath>

#include "common/strict_json.hpp"
#include "exchange/market_data.hpp"
#include "exchange/selling.hpp"

namespace korvex {

bool is_cash_row(const Balance& row) { return row.ccy == "USD" || row.ccy == "USDT"; }

HoldingPrice holding_price(AppContext& ctx, const std::string& inst_id, const Balance& row) {
  std::optional<double> price = fetch_last_price(ctx, inst_id);
  if (!price && row.eq_usd > 0 && row.avail > 0) price = row.eq_usd / row.avail;
  return HoldingPrice{price, price && std::isfinite(*price) && *price > 0};
}

Outcome<std::string> sell_holding(AppContext& ctx, const ApiKeys& keys, const Balance& row, const TradeCounts& seen) {
  std::optional<CoinClaim> claim = CoinClaim::take(ctx, row.ccy);
  if (!claim) return fail(kCoinBusySale);
  // Tested under the claim: every sale of the coin takes its claim, so none can be
  // counted between the test and the order.
  if (sold_since(ctx, seen, row.ccy)) return fail(kSoldSinceRead);
  return sell_position(ctx, keys, row.ccy + "-USDT", row.avail);
}

std::optional<Json> strategy_object(SettingsStore& store) {
  std::optional<Json> stored = store.get("strategy_settings");
  if (!stored || !stored->is_string()) return std::nullopt;
  Outcome<Json> parsed = parse_json_text(stored->get_ref<const std::string&>());
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<double> finite_number(const std::optional<Json>& settings, const char* key) {
  if (!settings) return std::nullopt;
  auto member = settings->find(key);
  if (member == settings->end() || !member->is_number()) return std::nullopt;
  const double value = member->get<double>();
  // A number past the float range reads as infinity; it counts as no setting at all.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

bool sold_on_paper(AppContext& ctx, const Balance& row) {
  return ctx.paper_sold.with([&](auto& sold) {
    auto it = sold.find(row.ccy);
    if (it == sold.end()) return false;
    if (it->second.avail == row.avail && it->second.avg_px == row.avg_px) return true;
    sold.erase(it);  // the holding changed since: it is a new one
    return false;
  });
}

void note_sale(AppContext& ctx, const Balance& row, const std::string& sale_text) {
  if (!sale_text.starts_with("[PAPER]")) return;
  ctx.paper_sold.with([&](auto& sold) { sold[row.ccy] = PaperSoldHolding{row.avail, row.avg_px}; });
}

}  // namespace korvex
