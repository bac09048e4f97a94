#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// The coin codes that the agent recognises without a quote currency.
inline constexpr std::array<std::string_view, 12> agent_coin_symbols = {
    "BTC", "ETH", "SOL", "XRP", "ADA", "DOT", "UNI", "LTC", "DOGE", "AVAX", "LINK", "MATIC"};

/// The market order a trade command asks for.
struct AgentTrade {
  std::string side;     // "buy" or "sell"
  std::string inst_id;  // as found, never checked
  std::string amount;   // the amount word as typed, else "5"
};

/// The one operation a message asks for; `trade` is set for an order only.
struct AgentPlan {
  enum class Operation { order, chat, rotate, panic_sell, run_once, scan };
  Operation operation = Operation::scan;
  std::optional<AgentTrade> trade;
};

/// Reads a message the way the agent does, by plain word and substring matching on its
/// Unicode lower-casing (no AI is asked):
/// - a trade word ("buy", "sell", "short") anywhere, and no "sell all": an order. Side
///   "buy" when "buy" occurs, else "sell". Instrument: the first word (split at Unicode
///   white space) whose Unicode upper-casing holds a hyphen, itself, or equals one of
///   `agent_coin_symbols`, that code + "-USDT"; no such word sends the message to the
///   chat. Amount: the word two places after the first word that is exactly "buy",
///   "sell" or "short" as typed, when it reads whole as a number above 0 (an infinite
///   one included, which the order placer then refuses), passed as typed; else "5";
/// - otherwise, the first that occurs of "rotate", "sell all", "panic", "run once" or
///   "scan" (the last two both run once); none of them: one scan.
/// Matching is on substrings, so "buyer", "don't panic" and "scanner" count. Bytes that
/// are not UTF-8 read as U+FFFD when cased.
AgentPlan plan_agent_command(const std::string& message);

/// Command: logs "Agent command: {message}" and carries out the one operation that
/// `plan_agent_command` chose: `place_order`, `chat_ai` with the message as received,
/// `rotate_strongest`, `panic_sell`, `run_once` or `run_scan_cycle`. Their answer or
/// failure comes back unchanged; the agent has no failure of its own and takes no lock
/// of its own, so it never waits for a trading loop pass.
Outcome<std::string> agent_execute(AppContext& app, const std::string& message);

}  // namespace korvex
