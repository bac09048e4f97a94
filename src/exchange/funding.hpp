#pragma once

#include <string>
#include <vector>

#include "common/outcome.hpp"
#include "state/api_keys.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// Makes sure the account holds `need` USDT before a purchase. In paper mode it
/// succeeds at once without a request. Otherwise it reads the balance and, on a
/// shortfall, tries the listed sources (exact names, "CASH" always before "CONVERT"):
/// "CASH" buys the shortfall of "USDT-USD" with USD, "CONVERT" sells that much of the
/// holding with the lowest profit as part of it (the holding keeps its entry price),
/// with the coin claimed; that sale is passed over, as a failed attempt, when another
/// path is trading the coin or has sold some of it since the balance was read.
/// Each attempt is logged; a successful one pauses 0.5 s for the exchange to settle.
/// Fails with the balance read's text, or "Insufficient funds (Need ${:.2} USDT)." with
/// `need`.
Status ensure_funding(AppContext& ctx, const ApiKeys& keys, const std::vector<std::string>& funding_sources,
                      double need);

}  // namespace korvex
