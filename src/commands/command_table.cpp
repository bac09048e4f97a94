#include "commands/command_table.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "agent/agent.hpp"
#include "agent/agent_strategies.hpp"
#include "ai/chat.hpp"
#include "commands/command_bodies.hpp"
#include "commands/diagnostics.hpp"
#include "commands/web_secrets.hpp"
#include "engine/bot_control.hpp"
#include "engine/portfolio_ops.hpp"
#include "exchange/market_data.hpp"
#include "exchange/order_placer.hpp"
#include "exchange/orders.hpp"
#include "exchange/portfolio.hpp"
#include "state/bot_purchased.hpp"
#include "state/entry_prices.hpp"
#include "state/exchanges.hpp"
#include "state/key_commands.hpp"
#include "state/process_state.hpp"
#include "state/strategy_settings.hpp"
#include "state/trade_restrictions.hpp"

namespace korvex {

namespace {

constexpr Sides W = Sides::window;
constexpr Sides WH = Sides::window_and_http;

std::vector<Command> build_table() {
  return {
      // Bot control and process state.
      Row{"get_bot_log", WH, kTextList, &get_bot_log},
      Row{"get_recent_trades", WH, kJsonText, &get_recent_trades},
      Row{"get_audit_trades", WH, kJsonValue, &get_audit_trades},
      Row{"get_rejected_signals", WH, kTextList, &get_rejected_signals},
      Row{"get_strategy_gates", W, kTextList, &get_strategy_gates},
      Row{"switch_mode", W, kText, &switch_mode, {arg("mode")}},
      Row{"get_current_mode", W, kText, &get_current_mode},

      // Keys and settings.
      Row{"get_api_keys", WH, kJsonValue, &get_api_keys}.over_http_calls(&get_api_keys_over_http),
      Row{"check_api_keys", WH, kBool, &check_api_keys},
      Row{"save_api_keys", WH, kText, &save_api_keys, {arg("keys", http_missing("Missing keys argument"))}}
          .over_http_calls(&save_api_keys_over_http),
      Row{"get_openrouter_key", WH, kText, &get_openrouter_key}.over_http_calls(&get_openrouter_key_over_http),
      Row{"save_openrouter_key", WH, kText, &save_openrouter_key, {arg("key", http_missing("Missing key argument"))}}
          .over_http_calls(&save_openrouter_key_over_http),
      Row{"get_strategy_settings", WH, kJsonText, &get_strategy_settings},
      Row{"update_strategy_settings", WH, kText, &update_strategy_settings,
          {arg("settings", http_missing("Missing settings"))}},
      Row{"get_ai_settings", W, kJsonText, &get_ai_settings},
      Row{"save_ai_settings", W, kText, &save_ai_settings, {arg("settings")}},

      // Entry prices, bot purchases, Do-Not-Trade list and asset locks.
      Row{"get_cost_overrides", WH, kJsonText, &get_cost_overrides},
      Row{"save_cost_overrides", WH, kText, &save_cost_overrides,
          {arg("overrides", http_stand_in(Json(nullptr)))}},
      Row{"get_bot_purchased", WH, kTextList, &get_bot_purchased},
      Row{"get_asset_locks", W, kJsonValue, &get_asset_locks},
      Row{"toggle_full_lock", W, kText, &toggle_full_lock, {arg("ccy")}},
      Row{"toggle_trail_lock", W, kText, &toggle_trail_lock, {arg("ccy")}},
      Row{"get_restricted_coins", W, kTextList, &get_restricted_coins},
      Row{"remove_restricted_coin", W, kText, &remove_restricted_coin, {arg("ccy")}},
      Row{"clear_restricted_coins", W, kText, &clear_restricted_coins},

      // Exchanges and onboarding.
      Row{"get_supported_exchanges", WH, kJsonText, &get_supported_exchanges},
      Row{"get_active_exchange", WH, kText, &get_active_exchange},
      Row{"set_active_exchange", WH, kText, &set_active_exchange,
          {arg("exchangeId", http_missing("Missing exchangeId"))}},
      Row{"check_onboarding_complete", WH, kBool, &check_onboarding_complete},
      Row{"set_onboarding_complete", WH, kText, &set_onboarding_complete},

      // Market data, orders and portfolio: rows of the exchange client join here.
      Row{"get_universe", WH, kJsonText, &get_universe},
      Row{"get_tickers", WH, kJsonText, &get_tickers},
      Row{"get_order_book", WH, kJsonText, &get_order_book, {arg("symbol", http_missing("Missing symbol"))}},
      Row{"get_ohlcv", WH, kJsonText, &get_ohlcv,
          {arg("symbol", http_missing("Missing symbol")), arg("bar", http_missing("Missing bar"))}},
      Row{"get_open_orders", WH, kJsonText, &get_open_orders},
      Row{"cancel_order", WH, kText, &cancel_order,
          {arg("instId", http_missing("Missing instId")), arg("ordId", http_missing("Missing ordId"))}},
      Row{"place_algo_order", W, kText, &place_algo_order,
          {arg("instId"), arg("sz"), arg("tpTrigger"), arg("slTrigger")}},
      Row{"place_order", WH, kText, &place_order,
          {arg("side", http_missing("Missing side")), arg("instId", http_missing("Missing instId")),
           arg("sz", http_missing("Missing sz"))}},
      Row{"place_advanced_order", W, kText, &place_advanced_order,
          {arg("side"), arg("instId"), arg("sz"), arg("ordType"), arg("px")}},
      Row{"convert_position", WH, kText, &convert_position,
          {arg("instId", http_missing("Missing instId")), arg("sz", http_missing("Missing sz"))}},
      Row{"get_portfolio", WH, kJsonText, &get_portfolio},
      Row{"get_positions", WH, kJsonText, &get_positions},

      // Trading loop and whole-portfolio operations: rows of the engine join here.
      Row{"refresh_universe", W, kText, &refresh_universe},
      // Bot control, exits and whole-portfolio operations.
      Row{"start_bot", WH, kText, &start_bot},
      Row{"stop_bot", WH, kText, &stop_bot},
      Row{"run_once", WH, kText, &run_once},
      Row{"get_bot_state", WH, kBool, &get_bot_state},
      Row{"panic_sell", WH, kText, &panic_sell},
      Row{"rotate_strongest", WH, kText, &rotate_strongest},
      Row{"force_exit_losers", WH, kText, &force_exit_losers, {arg("threshold_pct", http_stand_in(0.0))}},
      Row{"reset_paper", W, kText, &reset_paper},

      // AI chat, agent and agent strategies: rows join here.
      Row{"chat_ai", WH, kText, &chat_ai, {arg("message", http_missing("Missing message"))}},
      Row{"agent_execute", WH, kText, &agent_execute, {arg("message", http_missing("Missing message"))}},
      Row{"save_agent_strategy", W, kText, &save_agent_strategy, {arg("strategy")}},
      Row{"list_agent_strategies", W, kJsonValue, &list_agent_strategies},
      Row{"delete_agent_strategy", W, kText, &delete_agent_strategy, {arg("id")}},
      Row{"run_agent_strategy", W, kText, &run_agent_strategy, {arg("id")}},

      // Diagnostics: rows join here.
      Row{"debug_store", W, kText, &debug_store},
      Row{"diagnose_network", W, kText, &diagnose_network},
      Row{"debug_balance", W, kJsonText, &debug_balance},
  };
}

/// A table that names one command twice, or an HTTP argument without an HTTP rule of its
/// own type, is a programming error caught at the first use.
void check_table(const std::vector<Command>& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Command& command = table[i];
    for (std::size_t j = 0; j < i; ++j) {
      if (table[j].name == command.name) {
        std::fprintf(stderr, "command %s is in the table twice\n", command.name.c_str());
        std::abort();
      }
    }
    if (!command.over_http()) continue;
    for (const ArgSpec& param : command.args) {
      bool stand_in_fits = param.http.stand_in && param.http.stand_in->index() == static_cast<std::size_t>(param.type);
      if (!param.http.failure && !stand_in_fits) {
        std::fprintf(stderr, "argument %s of %s has no fitting HTTP rule\n", param.key.c_str(), command.name.c_str());
        std::abort();
      }
    }
  }
}

}  // namespace

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = [] {
    std::vector<Command> rows = build_table();
    check_table(rows);
    return rows;
  }();
  return table;
}

const Command* find_command(std::string_view name) {
  const std::vector<Command>& table = command_table();
  auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace korvex
