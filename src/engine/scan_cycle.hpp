#pragma once

#include <string>

#include "common/outcome.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// One pass of the buying side: reads the key record and the scan settings, sizes the
/// trade, stops at the held-positions limit, ranks the universe and buys by the chosen
/// engine. Answers the pass's result text, or a failure text. Takes no lock across the
/// pass: a coin that another path is selling or buying is passed over with a bot-log
/// line instead of being bought. With the coin claimed, just before its order, a buy is
/// also passed over when the coin was bought elsewhere since the balances were read, or
/// when the coins held then, this scan's attempts and the positions opened or being
/// opened elsewhere reach `maxOpen` (the walk ends there).
Outcome<std::string> run_scan_cycle(AppContext& app);

}  // namespace korvex
