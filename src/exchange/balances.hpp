#pragma once

#include <string>
#include <vector>

#include "common/instruments.hpp"
#include "common/json.hpp"
#include "common/outcome.hpp"
#include "state/api_keys.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// One currency of the trading account that holds more than dust.
struct Balance {
  std::string ccy;
  double avail = 0;
  double eq_usd = 0;
  double avg_px = 0;
};

/// The account's balance rows in reply order: rows of the first "data" element's
/// "details" with a non-empty "ccy" and an available amount ("availBal" when present,
/// else "cashBal") above 1e-8. A reply of any other shape gives an empty list; one whose
/// "code" is not "0" also tells the bot log "⚠️ Balance API error: {}", at most once a
/// minute. Failures: the client's text, "Balance request failed: {}", the decoder's text.
Outcome<std::vector<Balance>> fetch_balances(AppContext& ctx, const ApiKeys& keys);

/// Tells the bot log "⚠️ Balance API error: {}" when a balance reply's "code" is present
/// and not "0", at most once a minute across every caller: a refused call still answers
/// an empty account, and the user must learn that the keys were rejected.
void log_balance_refusal(AppContext& ctx, const Json& reply);

/// The rows of a decoded balance reply, by the rules of `fetch_balances`.
std::vector<Balance> balances_of_reply(const Json& reply);

}  // namespace korvex
