#include "engine/exits.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/text.hpp"
#include "engine/holdings.hpp"
#include "exchange/balances.hpp"
#include "exchange/selling.hpp"
#include "state/entry_prices.hpp"
#include "state/key_commands.hpp"
#include "state/process_state.hpp"
#include "state/trade_restrictions.hpp"

namespace korvex {

namespace {

struct ExitSettings {
  double take_profit_pct = 3;
  double stop_loss_pct = 1.5;
  double trail_drop_pct = 1.125;
};

ExitSettings read_exit_settings(SettingsStore& store) {
  const std::optional<Json> settings = strategy_object(store);
  ExitSettings s;
  s.take_profit_pct = finite_number(settings, "takeProfitPct").value_or(3);
  s.stop_loss_pct = finite_number(settings, "stopLossPct").value_or(1.5);
  s.trail_drop_pct = finite_number(settings, "trailDropPct").value_or(std::max(0.75 * s.stop_loss_pct, 0.5));
  return s;
}

using CoinSet = std::unordered_set<std::string>;

/// What one pass decides by: the settings and lock sets as they were at its start, and
/// the entry prices it has read or set.
struct Pass {
  AppContext& ctx;
  const ApiKeys& keys;
  ExitSettings settings;
  CoinSet full_locked;
  CoinSet trail_locked;
  EntryPrices entries;
  /// The trade counts from before the balances were read.
  TradeCounts seen;
  /// The coins whose peaks stay: those held and worth trailing, or that could not be
  /// priced this time. Every other peak is dropped at the end of the pass.
  CoinSet keep_peaks;
};

/// One examined holding.
struct Holding {
  const Balance& row;
  std::string inst_id;
  double price = 0;
  double entry = 0;
  double pnl = 0;
  double upl = 0;
};

// A sale that lost money is a loss, whichever rule sold it.
void count_sale(AppContext& ctx, Guarded<std::uint32_t>& count, double upl) {
  count.with([&](std::uint32_t& n) {
    ++n;
    ctx.session_pnl.with([&](double& pnl) { pnl += upl; });
  });
}

// The coin's books after a sale: no entry price, no trail lock, no peak.
void close_after_sale(Pass& pass, const Holding& h, const std::string& sale_text) {
  set_entry_price_override(pass.ctx, h.row.ccy, 0);
  release_trail_lock_after_sale(pass.ctx, h.row.ccy);
  pass.ctx.peak_prices.with([&](auto& peaks) { peaks.erase(h.row.ccy); });
  note_sale(pass.ctx, h.row, sale_text);
}

void stop_loss(Pass& pass, const Holding& h) {
  AppContext& ctx = pass.ctx;
  append_bot_log(ctx, fill("📉 SL triggered: {} pnl={}% <= -{}% (entry=${} mark=${})",
                           {h.inst_id, format_fixed(h.pnl, 2), format_fixed(pass.settings.stop_loss_pct, 2),
                            format_fixed(h.entry, 6), format_fixed(h.price, 6)}));
  ctx.peak_prices.with([&](auto& peaks) { peaks.erase(h.row.ccy); });
  Outcome<std::string> sold = sell_holding(ctx, pass.keys, h.row, pass.seen);
  if (!sold.ok()) {
    append_bot_log(ctx, fill("❌ SL SELL FAILED for {} — {}", {h.inst_id, sold.error()}));
    return;
  }
  append_bot_log(ctx, fill("✅ SL SELL executed for {}: {}", {h.inst_id, sold.value()}));
  close_after_sale(pass, h, sold.value());
  count_sale(ctx, ctx.loss_count, h.upl);
}

void trailing_stop(Pass& pass, const Holding& h, const char* label) {
  AppContext& ctx = pass.ctx;
  const double drop = pass.settings.trail_drop_pct;
  double peak = h.price;
  double pullback = 0;
  const bool stale = ctx.peak_prices.with([&](auto& peaks) {
    // A sale of the coin since the read has ended its peak (or is about to, and drops
    // whatever is stored now): the old price must not start a new one.
    if (sold_since(ctx, pass.seen, h.row.ccy)) return true;
    auto [it, created] = peaks.try_emplace(h.row.ccy, h.price);
    if (h.price > it->second) it->second = h.price;
    peak = it->second;
    pullback = (peak - h.price) / peak * 100;
    append_bot_log(ctx, fill("📈 [{}] {} pnl={}% peak=${} now=${} pullback={}% (sell >{}% drop)",
                             {label, h.inst_id, format_fixed(h.pnl, 2), format_fixed(peak, 6),
                              format_fixed(h.price, 6), format_fixed(pullback, 2), format_fixed(drop, 2)}));
    return false;
  });
  if (stale || !(pullback >= drop)) return;

  append_bot_log(ctx, fill("📉 TRAIL-STOP SELL: {} pulled back {}% from peak ${} | entry=${} | pnl≈{}%",
                           {h.inst_id, format_fixed(pullback, 2), format_fixed(peak, 6), format_fixed(h.entry, 6),
                            format_fixed(h.pnl, 2)}));
  Outcome<std::string> sold = sell_holding(ctx, pass.keys, h.row, pass.seen);
  if (!sold.ok()) {
    append_bot_log(ctx, fill("❌ TRAIL SELL FAILED for {} — {}", {h.inst_id, sold.error()}));
    return;
  }
  append_bot_log(ctx, fill("✅ TRAIL SELL executed for {}: {}", {h.inst_id, sold.value()}));
  close_after_sale(pass, h, sold.value());
  // A trail under manual lock can sell below the entry: that sale lost money.
  count_sale(ctx, h.upl < 0 ? ctx.loss_count : ctx.win_count, h.upl);
}

void examine(Pass& pass, const Balance& row) {
  AppContext& ctx = pass.ctx;
  if (sold_on_paper(ctx, row)) return;
  Holding h{row, row.ccy + "-USDT"};
  if (pass.full_locked.count(row.ccy)) {
    pass.keep_peaks.insert(row.ccy);
    append_bot_log(ctx, fill("🔒 [FULL LOCK] {} — skipping exit check", {h.inst_id}));
    return;
  }
  const HoldingPrice price = holding_price(ctx, h.inst_id, row);
  if (!price.usable) {
    // Without a usable price nothing is known of the holding: its peak waits.
    pass.keep_peaks.insert(row.ccy);
    // An infinite or NaN price would become a peak that no later price can pull back from.
    if (price.price) {
      append_bot_log(ctx, fill("⚠️ [ExitCheck] {} — unusable price {}, skipped this pass",
                               {h.inst_id, format_plain(*price.price)}));
    }
    return;
  }
  h.price = *price.price;
  const double value = row.eq_usd > 0 ? row.eq_usd : row.avail * h.price;
  if (!(value >= 1)) return;
  pass.keep_peaks.insert(row.ccy);

  if (row.avg_px > 0) {
    h.entry = row.avg_px;
  } else if (auto stored = pass.entries.find(row.ccy); stored != pass.entries.end() && stored->second > 0) {
    h.entry = stored->second;
  } else {
    set_entry_price_override(ctx, row.ccy, h.price);
    pass.entries[row.ccy] = h.price;
    append_bot_log(ctx, fill("[ExitCheck] {} — no entry price, saved ${} as basis",
                             {h.inst_id, format_fixed(h.price, 6)}));
    h.entry = h.price;
  }
  h.pnl = (h.price - h.entry) / h.entry * 100;
  h.upl = (h.price - h.entry) * row.avail;

  const ExitSettings& s = pass.settings;
  if (h.pnl <= -s.stop_loss_pct) {
    stop_loss(pass, h);
  } else if (pass.trail_locked.count(row.ccy)) {
    trailing_stop(pass, h, "MANUAL-TRAIL");
  } else if (h.pnl >= s.take_profit_pct) {
    trailing_stop(pass, h, "AUTO-TRAIL");
  } else {
    append_bot_log(ctx, fill("[Watch] {} pnl={}% | entry=${} mark=${} | SL<-{}% TP-activation>+{}%",
                             {h.inst_id, format_fixed(h.pnl, 2), format_fixed(h.entry, 6), format_fixed(h.price, 6),
                              format_fixed(s.stop_loss_pct, 1), format_fixed(s.take_profit_pct, 1)}));
  }
}

}  // namespace

Status manage_positions(AppContext& app) {
  Outcome<SettingsStore*> store = app.open_settings();
  if (!store.ok()) return store.failure();
  KeyRecord record = read_key_record(*store.value());
  if (record.state == KeyRecord::State::unparsable) return fail(record.message);
  if (record.state != KeyRecord::State::found) return done();

  Pass pass{app, record.keys, read_exit_settings(*store.value()), {}, {}, {}, {}, {}};
  load_asset_locks(app);
  pass.full_locked = app.full_lock_set.copy();
  pass.trail_locked = app.trail_lock_set.copy();
  pass.entries = entry_prices_of(store.value()->get("cost_overrides"));

  pass.seen = app.trade_counts.copy();
  Outcome<std::vector<Balance>> rows = fetch_balances(app, record.keys);
  if (!rows.ok()) return rows.failure();
  for (const Balance& row : rows.value()) {
    if (!is_cash_row(row)) examine(pass, row);
  }
  // A coin sold or spent elsewhere must not meet its old peak when it is bought again.
  app.peak_prices.with([&](auto& peaks) {
    std::erase_if(peaks, [&](const auto& peak) { return pass.keep_peaks.count(peak.first) == 0; });
  });
  return done();
}

}  // namespace korvex
