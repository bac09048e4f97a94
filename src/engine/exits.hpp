#pragma once

#include "common/outcome.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// One exit pass over every coin the account holds: a stop-loss sale at or below
/// -`stopLossPct`, a trailing stop (from `takeProfitPct` up, or at once under trail lock)
/// that sells a pull-back of `trailDropPct` from the highest price seen, or a Watch line.
/// Fully locked coins are only logged; a coin whose price is not a finite number above 0
/// is passed over with one line. Each sale adds its profit to `session_pnl` and counts a
/// win, or a loss when it lost money; a coin that another path is selling or buying, or
/// has sold since the balances were read, is not sold (the sale's failure line tells
/// why). Peaks of coins no longer held (or held as dust) are dropped at the end. No key
/// record: nothing happens. Fails with the store's text, the key reader's message or the
/// balance call's failure. Takes no lock across the pass.
Status manage_positions(AppContext& app);

}  // namespace korvex
