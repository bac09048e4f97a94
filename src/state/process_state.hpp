#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// The most bytes one bot log line holds, its "[HH:MM:SS] " included.
inline constexpr std::size_t kBotLogLineBytes = 2000;

/// Appends "[HH:MM:SS] text" (UTC) to the bot log, keeping its newest 200 lines. The
/// clock is read under the lock so that lines stay in time order. A line that would be
/// longer than `kBotLogLineBytes` keeps the start of `text`, cut at a character
/// boundary, and ends in "…" so that it is exactly within the bound, "…" included.
void append_bot_log(AppContext& ctx, std::string text);

Outcome<std::vector<std::string>> get_bot_log(AppContext& ctx);
/// The recent orders as one compact JSON array text, oldest first.
Outcome<std::string> get_recent_trades(AppContext& ctx);
Outcome<Json> get_audit_trades(AppContext& ctx);
Outcome<std::vector<std::string>> get_rejected_signals(AppContext& ctx);
Outcome<std::vector<std::string>> get_strategy_gates(AppContext& ctx);
Outcome<std::string> get_current_mode(AppContext& ctx);
/// Accepts exactly "live", "paper" or "disabled".
Outcome<std::string> switch_mode(AppContext& ctx, const std::string& mode);

/// The trading mode in force, copied under its lock.
std::string current_mode(AppContext& ctx);

}  // namespace korvex
