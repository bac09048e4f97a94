#pragma once

#include <chrono>
#include <string>

#include "common/outcome.hpp"
#include "state/api_keys.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// How much of a holding a sell order gives up. Only the sale of a whole holding ends
/// the coin's books; the rest of a partly sold holding keeps its entry price and its
/// bot-purchased mark.
enum class SaleExtent { whole, part };

/// The one order placer: every order of the system goes through here. The trading mode
/// is copied once and decides the whole call:
/// - "disabled" fails with "Trading disabled";
/// - "paper" simulates the order at the last price: "[PAPER] {side} {instId} sz={sz}";
/// - any other mode signs a POST to /api/v5/trade/order: "Order {side} {instId} sz={sz}"
///   on acceptance, "Order failed ({instId}): {reason}" on refusal (a reason holding a
///   restriction word lists the coin as Do-Not-Trade), the call's own failure otherwise.
/// A size that is not a positive number is never sent nor simulated. Accepted orders are
/// recorded in `recent_orders`; instruments ending in "-USDT" also keep their coin's
/// entry price and bot-purchased mark (a whole sale also drops the coin's trailing
/// peak), and a live buy with an order id starts the fill-price watcher. Values go out
/// verbatim, escaped only where JSON needs it; one that cannot be sent safely fails
/// before any request. Never retries. Every accepted order of a "-USDT" coin is counted
/// in `ctx.trade_counts`, and so is one whose outcome is unknown (the request went out and
/// the answer was lost, unreadable or a 5xx): its failure text then ends in " — the order
/// may have gone through; check the exchange".
Outcome<std::string> submit_order(AppContext& ctx, const ApiKeys& keys, const std::string& side,
                                  const std::string& inst_id, const std::string& sz, const std::string& ord_type,
                                  const std::string& px, SaleExtent extent = SaleExtent::whole);

/// The signed body of a live order, compact, members in the order side, instId,
/// tdMode, ordType, sz, then "px" for `ord_type` exactly "limit" or else "tgtCcy"
/// ("quote_ccy" for `side` exactly "buy", "base_ccy" otherwise).
Outcome<std::string> live_order_body(const std::string& side, const std::string& inst_id, const std::string& sz,
                                     const std::string& ord_type, const std::string& px);

/// Whether an order on `inst_id` keeps coin books (entry price, bot-purchased mark, fill
/// watcher): only coins quoted in USDT, not the "USDT-USD" funding conversion.
bool keeps_coin_books(const std::string& inst_id);

/// Command: a market order after reading the key record (which every mode needs). A sale
/// claims its coin and fails with "Skipped: another sale or buy of this coin is under
/// way" when another path holds it.
Outcome<std::string> place_order(AppContext& ctx, const std::string& side, const std::string& inst_id,
                                 const std::string& sz);

/// Command: `place_order` with side "sell", a market sale of `sz` of the coin.
Outcome<std::string> convert_position(AppContext& ctx, const std::string& inst_id, const std::string& sz);

/// Command: any order type after reading the key record; `px` is the limit price. A sale
/// claims its coin as `place_order` does.
Outcome<std::string> place_advanced_order(AppContext& ctx, const std::string& side, const std::string& inst_id,
                                          const std::string& sz, const std::string& ord_type, const std::string& px);

/// Sleeps `span` scaled by `ctx.pause_scale` (the settling pauses of funding and
/// selling).
void pause_scaled(AppContext& ctx, std::chrono::milliseconds span);

}  // namespace korvex
