#include "engine/scan_settings.hpp"

#include <cmath>

#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "state/process_state.hpp"

namespace korvex {

namespace {

const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

void read_number(const Json& object, const char* name, double& target) {
  const Json* value = member(object, name);
  if (value && value->is_number()) target = value->get<double>();
}

std::string money(double value) { return format_fixed(value, 2); }

}  // namespace

ScanSettings read_scan_settings(const std::optional<Json>& stored) {
  ScanSettings settings;
  if (!stored || !stored->is_string()) return settings;
  Outcome<Json> parsed = parse_json_text(stored->get_ref<const std::string&>());
  if (!parsed.ok() || !parsed->is_object()) return settings;
  const Json& object = parsed.value();

  read_number(object, "minSignalScore", settings.min_signal_score);
  // 3.0 and 3e0 are floats to the reader, and only integers count here.
  if (const Json* max_open = member(object, "maxOpen"); max_open && max_open->is_number_unsigned()) {
    settings.max_open = max_open->get<std::uint64_t>();
  } else if (max_open && max_open->is_number_integer() && max_open->get<std::int64_t>() >= 0) {
    settings.max_open = static_cast<std::uint64_t>(max_open->get<std::int64_t>());
  }
  if (const Json* engine = member(object, "botEngine"); engine && engine->is_string()) {
    settings.bot_engine = engine->get<std::string>();
  }
  if (const Json* sources = member(object, "fundingSources"); sources && sources->is_array()) {
    settings.funding_sources = collect_string_items(*sources);
  }
  read_number(object, "maxInvestPct", settings.max_invest_pct);
  read_number(object, "profitReinvestPct", settings.profit_reinvest_pct);
  read_number(object, "minTradeSizeUsd", settings.min_trade_size_usd);
  if (const Json* convert = member(object, "autoConvert"); convert && convert->is_boolean()) {
    settings.auto_convert = convert->get<bool>();
  }
  return settings;
}

std::vector<std::string> collect_string_items(const Json& array) {
  std::vector<std::string> items;
  if (!array.is_array()) return items;
  for (const Json& element : array) {
    if (element.is_string()) items.push_back(element.get<std::string>());
  }
  return items;
}

std::vector<std::string> held_instrument_ids(const std::vector<Balance>& rows) {
  std::vector<std::string> held;
  for (const Balance& row : rows) {
    if (row.ccy == "USD" || row.ccy == "USDT") continue;
    if (row.eq_usd >= 1) held.push_back(row.ccy + "-USDT");
  }
  return held;
}

double size_trade(AppContext& app, const ScanSettings& settings, const std::vector<Balance>& rows) {
  const double min = settings.min_trade_size_usd;
  if (rows.empty()) return min;

  double equity = 0;
  for (const Balance& row : rows) {
    // A negative or unreadable value must not shrink the account.
    if (row.eq_usd >= 0) equity += row.eq_usd;
  }
  if (!(equity > 0)) return min;

  const double base = settings.max_invest_pct / 100 * equity;
  const double pnl = app.session_pnl.copy();
  double size = base;
  if (pnl > 0) {
    const double bonus = pnl * (settings.profit_reinvest_pct / 100);
    append_bot_log(app, fill("💰 Trade sizing: base=${} ({}% of ${}) + profit bonus=${} ({}% of ${} session PnL)",
                             {money(base), format_fixed(settings.max_invest_pct, 1), money(equity), money(bonus),
                              format_fixed(settings.profit_reinvest_pct, 1), money(pnl)}));
    size = base + bonus;
  } else {
    append_bot_log(app, fill("💰 Trade sizing: ${} ({}% of ${} portfolio)",
                             {money(base), format_fixed(settings.max_invest_pct, 1), money(equity)}));
  }
  // std::max would keep a NaN size; the floor must replace it.
  if (!(size >= min)) size = min;

  double usdt = 0;
  for (const Balance& row : rows) {
    if (row.ccy == "USDT") usdt += row.avail;
  }
  if (!(size > usdt) || !settings.auto_convert) return size;

  double usd = 0;
  for (const Balance& row : rows) {
    if (row.ccy == "USD") usd += row.eq_usd;
  }
  if (usdt + usd >= size) {
    append_bot_log(app, fill("🏦 Will auto-convert ${} USD→USDT to fund ${} trade", {money(size - usdt), money(size)}));
    return size;
  }
  const double cover = usdt + usd;
  const double cap = cover >= min ? cover : min;
  append_bot_log(app, fill("⚠️ Insufficient funds: wanted ${} but only ${} available (USDT={} + USD={}). Capping to ${}",
                           {money(size), money(cover), money(usdt), money(usd), money(cap)}));
  return cap;
}

}  // namespace korvex
