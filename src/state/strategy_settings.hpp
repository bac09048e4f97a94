#pragma once

#include <string>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// What `get_strategy_settings` answers when no text is stored.
inline constexpr const char* kDefaultStrategySettings =
    R"({"autoConvert":true,"maxInvestPct":10.0,"maxOpen":8,"minSignalScore":0.3,"minTradeSizeUsd":10.0,)"
    R"("profitReinvestPct":10.0,"stopLossPct":1.5,"takeProfitPct":3.0,"trailingStopPct":1.3})";

/// What `get_ai_settings` answers when no text is stored.
inline constexpr const char* kDefaultAiSettings =
    R"({"apiKey":"","enabled":true,"model":"openai/gpt-4o-mini","provider":"openrouter"})";

/// The text stored under `strategy_settings` exactly as stored (unchecked), or the
/// defaults text when nothing or a value that is not a text is stored.
Outcome<std::string> get_strategy_settings(AppContext& ctx);

/// Replaces `strategy_settings` with the compact JSON text of `settings` (ascending keys)
/// and saves: "Strategy settings saved". Nothing in the value is checked.
Outcome<std::string> update_strategy_settings(AppContext& ctx, const Json& settings);

/// As `get_strategy_settings`, for `ai_settings`.
Outcome<std::string> get_ai_settings(AppContext& ctx);

/// As `update_strategy_settings`, for `ai_settings`: "AI settings saved".
Outcome<std::string> save_ai_settings(AppContext& ctx, const Json& settings);

}  // namespace korvex
