#pragma once

#include <string>

#include "common/outcome.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// The pending orders as the exchange lists them, as compact JSON text with ascending
/// keys, whatever its "code".
Outcome<std::string> get_open_orders(AppContext& ctx);

/// Cancels one order: "Canceled order {}" when the reply's "code" is "0" or its first
/// "data" element has "sCode" "0"; otherwise "Cancel order failed: {}" with the whole
/// reply.
Outcome<std::string> cancel_order(AppContext& ctx, const std::string& inst_id, const std::string& ord_id);

/// Sets a take-profit/stop-loss pair on a holding as one OCO sell order at market. Paper
/// mode answers without a request; disabled mode fails with "Trading disabled". The key
/// record is read first in every mode.
Outcome<std::string> place_algo_order(AppContext& ctx, const std::string& inst_id, const std::string& sz,
                                      const std::string& tp_trigger, const std::string& sl_trigger);

}  // namespace korvex
