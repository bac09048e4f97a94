#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "exchange/balances.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// What one scan reads from the strategy settings at its start and keeps to its end.
struct ScanSettings {
  double min_signal_score = 0.3;
  std::uint64_t max_open = 8;
  std::string bot_engine = "fallback";
  std::vector<std::string> funding_sources{"USDT"};
  double max_invest_pct = 10;
  double profit_reinvest_pct = 10;
  double min_trade_size_usd = 10;
  bool auto_convert = true;

  /// Exactly "ai" selects the AI engine; every other text the fallback engine.
  bool uses_ai_engine() const { return bot_engine == "ai"; }
};

/// The scan's settings from the value stored under `strategy_settings`: a text holding
/// a JSON object. Every key of the wrong type takes its default, and so does every key
/// when the value is absent, not a text, not JSON or not an object. Numbers must be JSON
/// numbers (a number written as a text is not one); `maxOpen` must be a non-negative
/// integer written without fraction or exponent.
ScanSettings read_scan_settings(const std::optional<Json>& stored);

/// The text elements of a JSON array in order, other elements skipped.
std::vector<std::string> collect_string_items(const Json& array);

/// "{ccy}-USDT" for every row that is neither USD nor USDT and is worth at least 1 USD,
/// in row order.
std::vector<std::string> held_instrument_ids(const std::vector<Balance>& rows);

/// The US dollars every purchase of one scan aims at, from the balance rows (empty when
/// the request failed): a share of the equity plus a share of the session's profit,
/// never below `min_trade_size_usd`, capped to what USDT and USD can cover when
/// `auto_convert` is on. Tells the bot log how it sized and whether it caps.
double size_trade(AppContext& app, const ScanSettings& settings, const std::vector<Balance>& rows);

}  // namespace korvex
