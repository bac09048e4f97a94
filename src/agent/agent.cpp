/*
 * Turns a free-text command into a plan and carries it out. plan_agent_command lower-cases the
 * message and tests substrings in a fixed order. A trade word (other than "sell all") that names
 * an instrument becomes an order of side, instrument and amount; without an instrument it becomes
 * chat. Otherwise the message maps to rotate, panic sell, run once, or, by default, a scan cycle.
 * agent_execute logs the message first, then dispatches the plan.
 */
#include "agent/agent.hpp"

#include <algorithm>

#include "ai/chat.hpp"
#include "common/text.hpp"
#include "engine/bot_control.hpp"
#include "engine/portfolio_ops.hpp"
#include "engine/scan_cycle.hpp"
#include "exchange/order_placer.hpp"
#include "platform/unicode.hpp"
#include "state/process_state.hpp"

namespace korvex {

namespace {

// The amount used when no word after a trade keyword reads as a positive number.
constexpr std::string_view kDefaultAmount = "5";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_amount_keyword(std::string_view word) { return word == "buy" || word == "sell" || word == "short"; }

/// A whole word that a float reader takes as a number above 0. Infinity counts (the
/// order placer refuses it); NaN is above nothing.
bool reads_above_zero(std::string_view word) {
  double value = 0;
  return parse_decimal(word, value) && value > 0;
}

std::optional<std::string> instrument_of(const std::vector<std::string_view>& words) {
  for (std::string_view word : words) {
    std::string upper = to_upper_unicode(word);
    // The first word that has a hyphen, or that upper-cases to a known coin symbol, wins. For
    // example, "eth" gives "ETH-USDT" and "btc-usdc" gives "BTC-USDC".
    if (contains(upper, "-")) return upper;
    if (std::find(agent_coin_symbols.begin(), agent_coin_symbols.end(), upper) != agent_coin_symbols.end()) {
      return upper + "-USDT";
    }
  }
  return std::nullopt;
}

std::string amount_of(const std::vector<std::string_view>& words) {
  // Looks two words past a keyword, so in "buy sol 3" the amount is "3". Words are compared as
  // written, so only lower-case keywords count, and "buy 3 sol" falls back to the default.
  for (std::size_t i = 0; i + 2 < words.size(); ++i) {
    if (is_amount_keyword(words[i]) && reads_above_zero(words[i + 2])) return std::string(words[i + 2]);
  }
  return std::string(kDefaultAmount);
}

}  // namespace

AgentPlan plan_agent_command(const std::string& message) {
  using Operation = AgentPlan::Operation;
  const std::string lower = to_lower_unicode(message);

  const bool trade_word = contains(lower, "buy") || contains(lower, "sell") || contains(lower, "short");
  // "sell all" is excluded here so that it reaches the panic-sell check below instead of becoming
  // an order.
  if (trade_word && !contains(lower, "sell all")) {
    const std::vector<std::string_view> words = split_unicode_words(message);
    std::optional<std::string> inst_id = instrument_of(words);
    if (!inst_id) return AgentPlan{Operation::chat, std::nullopt};
    // Any "buy" substring makes the side buy. "sell" and "short" alone both give sell.
    AgentTrade trade{contains(lower, "buy") ? "buy" : "sell", std::move(*inst_id), amount_of(words)};
    return AgentPlan{Operation::order, std::move(trade)};
  }
  if (contains(lower, "rotate")) return AgentPlan{Operation::rotate, std::nullopt};
  if (contains(lower, "sell all")) return AgentPlan{Operation::panic_sell, std::nullopt};
  if (contains(lower, "panic")) return AgentPlan{Operation::panic_sell, std::nullopt};
  // "scan" maps to a single run, while a message that matches nothing falls through to
  // Operation::scan, which agent_execute answers with a scan cycle.
  if (contains(lower, "run once") || contains(lower, "scan")) return AgentPlan{Operation::run_once, std::nullopt};
  return AgentPlan{Operation::scan, std::nullopt};
}

Outcome<std::string> agent_execute(AppContext& app, const std::string& message) {
  append_bot_log(app, fill("Agent command: {}", {message}));
  AgentPlan plan = plan_agent_command(message);
  switch (plan.operation) {
    case AgentPlan::Operation::order:
      // An order plan is built with its trade filled in, so dereferencing the trade here relies on
      // that pairing.
      return place_order(app, plan.trade->side, plan.trade->inst_id, plan.trade->amount);
    case AgentPlan::Operation::chat:
      return chat_ai(app, message);
    case AgentPlan::Operation::rotate:
      return rotate_strongest(app);
    case AgentPlan::Operation::panic_sell:
      return panic_sell(app);
    case AgentPlan::Operation::run_once:
      return run_once(app);
    case AgentPlan::Operation::scan:
      break;
  }
  return run_scan_cycle(app);
}

}  // namespace korvex
