#pragma once

#include <string>

#include "common/outcome.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// One pass of the buying side: reads the key record and the scan settings, sizes the
/// trade, stops at the held-positions limit, ranks the universe and buys by the chosen
/// engine. Answers the pass's result text, or a failure text. Holds `engine_lock`.
Outcome<std::string> run_scan_cycle(AppContext& app);

/// The same pass for a caller that already holds `engine_lock` (it is not taken again).
Outcome<std::string> run_scan_cycle_holding_engine_lock(AppContext& app);

}  // namespace korvex
