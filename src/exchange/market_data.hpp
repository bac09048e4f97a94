#pragma once

#include <optional>
#include <string>

#include "common/outcome.hpp"
#include "common/instruments.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// The exchange's spot tickers (up to 200) as compact JSON text with ascending keys,
/// whatever its "code". Transport failures read "Universe request failed: {}".
Outcome<std::string> get_universe(AppContext& ctx);

/// The spot tickers (up to 100) for the page; transport "HTTP request failed: {}".
Outcome<std::string> get_tickers(AppContext& ctx);

/// 20 levels a side of `symbol`'s order book; transport "HTTP request failed: {}".
Outcome<std::string> get_order_book(AppContext& ctx, const std::string& symbol);

/// Up to 100 candles of `symbol` at bar size `bar` (such as 1H).
Outcome<std::string> get_ohlcv(AppContext& ctx, const std::string& symbol, const std::string& bar);

/// The last traded price of `inst_id`, whatever its value; nothing when the call fails or
/// the reply carries no readable "last" text.
std::optional<double> fetch_last_price(AppContext& ctx, const std::string& inst_id);

/// The size limits of `inst_id`, from `ctx.instrument_cache` or else asked of the US
/// endpoint and then the global one. Never fails: a limit the reply lacks is 0.0001, and
/// when both endpoints fail every limit is 0.0001 and nothing is cached.
InstrumentSpec fetch_instrument_spec(AppContext& ctx, const std::string& inst_id);

}  // namespace korvex
