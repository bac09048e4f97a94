#pragma once

#include <string>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// Reads a strategy from a parsed value: an object with `id` and `name` (strings),
/// `enabled` (a boolean) and `rules` (any value, null included), other members ignored;
/// or an array of exactly those four in that order. The first problem found is the
/// failure, object members taken in ascending key order and then the missing ones in
/// declared order: "invalid type: {found}, expected {a string|a boolean|struct
/// AgentStrategy}", "missing field `{}`", "invalid length {n}, expected struct
/// AgentStrategy with 4 elements" or "invalid length {n}, expected fewer elements in
/// array".
Outcome<AgentStrategy> agent_strategy_from_value(const Json& value);

/// Compact JSON with the members in declared order (id, name, enabled, rules); objects
/// inside `rules` are written with their keys ascending.
std::string serialize_agent_strategy(const AgentStrategy& strategy);

/// Command: replaces the strategy of the same id in its place, else appends it; logs
/// "Strategy saved: {name}" and answers "Strategy {name} saved".
Outcome<std::string> save_agent_strategy(AppContext& app, const AgentStrategy& strategy);

/// Command: every strategy in list order, each an object of its four members in declared
/// order (id, name, enabled, rules), as `serialize_agent_strategy` writes it.
Outcome<OrderedJson> list_agent_strategies(AppContext& app);

/// Command: removes the strategy `id`, logging "Strategy deleted: {name}", and answers
/// "Strategy {name} deleted"; "Strategy not found" (nothing logged) when no strategy
/// has that id.
Outcome<std::string> delete_agent_strategy(AppContext& app, const std::string& id);

/// Command: one scan cycle under the strategy's name, enabled or not (the rules are not
/// read). Logs "Strategy {name} completed: {result}" and answers "Strategy {name}
/// executed: {result}", or fails with "Strategy {name} failed: {failure}" and logs the
/// same; "Strategy not found" (nothing logged) when no strategy has that id. The list
/// is not held while the scan runs.
Outcome<std::string> run_agent_strategy(AppContext& app, const std::string& id);

}  // namespace korvex
