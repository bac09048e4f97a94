#include "exchange/funding.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/text.hpp"
#include "exchange/balances.hpp"
#include "exchange/order_placer.hpp"
#include "state/coin_claims.hpp"
#include "state/process_state.hpp"

namespace korvex {

namespace {

constexpr std::chrono::milliseconds kSettle{500};

double available(const std::vector<Balance>& rows, const std::string& ccy) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const Balance& row) { return row.ccy == ccy; });
  return it == rows.end() ? 0 : it->avail;
}

bool lists(const std::vector<std::string>& sources, const char* name) {
  return std::find(sources.begin(), sources.end(), name) != sources.end();
}

struct SaleCandidate {
  const Balance* row = nullptr;
  double price = 0;
  double pnl_pct = 0;
};

// The holding with the lowest profit that is worth the shortfall and has a known cost;
// the earlier row wins a tie.
std::optional<SaleCandidate> weakest_holding(const std::vector<Balance>& rows, double shortfall) {
  std::optional<SaleCandidate> best;
  for (const Balance& row : rows) {
    if (row.ccy == "USD" || row.ccy == "USDT" || !(row.avg_px > 0) || !(row.eq_usd >= shortfall)) continue;
    SaleCandidate candidate{&row, row.eq_usd / std::max(row.avail, 1e-10), 0};
    candidate.pnl_pct = (candidate.price - row.avg_px) / row.avg_px * 100;
    if (!best || candidate.pnl_pct < best->pnl_pct) best = candidate;
  }
  return best;
}

// The part sale of a holding, with the coin claimed; skipped when another path is
// trading the coin or has sold some of it since the balances were read.
Outcome<std::string> sell_part(AppContext& ctx, const ApiKeys& keys, const std::string& ccy, const std::string& sz,
                               const TradeCounts& seen) {
  std::optional<CoinClaim> claim = CoinClaim::take(ctx, ccy);
  if (!claim) return fail(kCoinBusySale);
  if (sold_since(ctx, seen, ccy)) return fail(kSoldSinceRead);
  return submit_order(ctx, keys, "sell", ccy + "-USDT", sz, "market", "", SaleExtent::part);
}

}  // namespace

Status ensure_funding(AppContext& ctx, const ApiKeys& keys, const std::vector<std::string>& funding_sources,
                      double need) {
  if (current_mode(ctx) == "paper") return done();

  const TradeCounts seen = ctx.trade_counts.copy();
  Outcome<std::vector<Balance>> balances = fetch_balances(ctx, keys);
  if (!balances.ok()) return balances.failure();
  const std::vector<Balance>& rows = balances.value();

  const double usdt = available(rows, "USDT");
  if (usdt >= need) return done();
  const double shortfall = need - usdt;

  if (lists(funding_sources, "CASH") && available(rows, "USD") >= shortfall) {
    append_bot_log(ctx, fill("🏦 Funding trade: Converting ${} USD to USDT", {format_fixed(shortfall, 2)}));
    Outcome<std::string> bought = submit_order(ctx, keys, "buy", "USDT-USD", format_plain(shortfall), "market", "");
    if (bought.ok()) {
      pause_scaled(ctx, kSettle);
      return done();
    }
    append_bot_log(ctx, fill("⚠️ Failed to auto-convert USD: {}", {bought.error()}));
  }

  if (lists(funding_sources, "CONVERT")) {
    if (std::optional<SaleCandidate> candidate = weakest_holding(rows, shortfall)) {
      const std::string& ccy = candidate->row->ccy;
      append_bot_log(ctx, fill("♻️ Funding trade: Auto-selling ${} of {} (PnL {}%)",
                               {format_fixed(shortfall, 2), ccy, format_fixed(candidate->pnl_pct, 2)}));
      Outcome<std::string> sold = sell_part(ctx, keys, ccy, format_fixed(shortfall / candidate->price, 6), seen);
      if (sold.ok()) {
        pause_scaled(ctx, kSettle);
        return done();
      }
      append_bot_log(ctx, fill("⚠️ Failed to auto-convert {}: {}", {ccy, sold.error()}));
    }
  }

  return fail(fill("Insufficient funds (Need ${} USDT).", {format_fixed(need, 2)}));
}

}  // namespace korvex
