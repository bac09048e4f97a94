#pragma once

#include <string>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "state/app_context.hpp"
#include "state/entry_prices.hpp"

namespace korvex {

/// The account summary as compact JSON text, members in this order: total_usd,
/// cash_usd, open_count, realized_pnl, daily_pnl (the same value: the profit since the
/// process started), wins, losses, closed_trades. Makes its own balance request. Fails
/// with the store's text, "No API keys found. Add keys in Settings.", "API keys format
/// invalid - please re-save keys", the key reader's message, the client's text, "Balance
/// request failed: {}", the decoder's text, or "Balance API error: {}" when the reply's
/// "code" is not the text "0".
Outcome<std::string> get_portfolio(AppContext& ctx);

/// One position per coin row of the balance, as compact JSON text {"code":"0","data":[...]}
/// with every number a plain decimal text; the average cost falls back to the stored
/// entry price. An exchange error reply still succeeds, with the rows its "data" holds,
/// and tells the bot log at most once a minute. Fails with the shared key-record texts,
/// the client's text, "Balance request failed: {}" or the decoder's text.
Outcome<std::string> get_positions(AppContext& ctx);

/// The total, cash and holding count of a balance reply with the given counters.
OrderedJson portfolio_summary_of(const Json& reply, std::uint32_t wins, std::uint32_t losses, double session_pnl);

/// The positions of a balance reply, whatever its "code".
Json positions_of(const Json& reply, const EntryPrices& entry_prices);

}  // namespace korvex
