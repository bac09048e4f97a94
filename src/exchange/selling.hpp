#pragma once

#include <string>

#include "common/outcome.hpp"
#include "state/api_keys.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// Sells `amount` of the coin of `inst_id` at market through the order placer, cut to
/// the decimals of the instrument's lot size. An amount below the minimum order size
/// first frees what the instrument's open orders hold and reads the balance again; still
/// below, it fails with "Order blocked ({}): Held amount {:.4} < OKX minSz requirement
/// ({:.4}). Sell manually or convert via exchange." (also logged) and sends nothing. A
/// placer failure that names the "order amount" is retried once with the fresh balance.
/// Otherwise answers the placer's result.
Outcome<std::string> sell_position(AppContext& ctx, const ApiKeys& keys, const std::string& inst_id, double amount);

/// The size text of an order: `amount` rounded down to as many decimals as `lot` has
/// (at most 8, none for a lot of 1 or more); a lot of 0 or less gives the amount to 8
/// decimals, rounded to nearest, without trailing zeros.
std::string format_order_size(double amount, double lot);

/// Live mode only: lists the instrument's pending orders and cancels each by its order
/// id, ignoring every outcome. Paper and disabled mode send nothing.
void cancel_instrument_orders(AppContext& ctx, const ApiKeys& keys, const std::string& inst_id);

}  // namespace korvex
