#pragma once

#include <string>

#include "common/outcome.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// Switches the bot on and starts the trading loop thread unless one is alive (a loop
/// that is stopping carries on instead). Always "Bot started"; never waits for a pass.
Outcome<std::string> start_bot(AppContext& app);

/// Switches the bot off; the loop ends after its current pass and pause. Always "Bot
/// stopped"; never waits.
Outcome<std::string> stop_bot(AppContext& app);

/// Whether the bot is switched on.
Outcome<bool> get_bot_state(AppContext& app);

/// One exit pass, then one scan, on the caller's thread: the scan's result.
Outcome<std::string> run_once(AppContext& app);

/// The loop thread's body: logs its start, then while the bot is on runs a scan (its
/// text logged unless it says "no trades"), an exit pass and a 10-second pause (scaled
/// by `pause_scale`, cut short when the context ends), and logs "Bot stopped" when it
/// finds the bot off before a pass.
void run_bot_loop(AppContext& app);

}  // namespace korvex
