#include "agent/agent_strategies.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/record_reader.hpp"
#include "common/text.hpp"
#include "engine/scan_cycle.hpp"
#include "state/process_state.hpp"

namespace korvex {

namespace {

const RecordShape& agent_strategy_shape() {
  static const RecordShape shape{"AgentStrategy",
                                 {{"id", FieldKind::text},
                                  {"name", FieldKind::text},
                                  {"enabled", FieldKind::boolean},
                                  {"rules", FieldKind::any}}};
  return shape;
}

using Strategies = std::vector<AgentStrategy>;

Strategies::iterator find_id(Strategies& list, const std::string& id) {
  return std::find_if(list.begin(), list.end(), [&](const AgentStrategy& s) { return s.id == id; });
}

OrderedJson strategy_value(const AgentStrategy& strategy) {
  OrderedJson value = OrderedJson::object();
  value["id"] = strategy.id;
  value["name"] = strategy.name;
  value["enabled"] = strategy.enabled;
  value["rules"] = OrderedJson(strategy.rules);
  return value;
}

}  // namespace

Outcome<AgentStrategy> agent_strategy_from_value(const Json& value) {
  Outcome<RecordValues> fields = read_record_value(value, agent_strategy_shape());
  if (!fields.ok()) return fields.failure();
  RecordValues& v = fields.value();
  return AgentStrategy{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<bool>(), std::move(v[3])};
}

std::string serialize_agent_strategy(const AgentStrategy& strategy) { return to_json_text(strategy_value(strategy)); }

Outcome<std::string> save_agent_strategy(AppContext& app, const AgentStrategy& strategy) {
  app.agent_strategies.with([&](Strategies& list) {
    auto it = find_id(list, strategy.id);
    if (it != list.end()) {
      *it = strategy;
    } else {
      list.push_back(strategy);
    }
    // Logged under the list's lock: the bot log is the inner lock.
    append_bot_log(app, fill("Strategy saved: {}", {strategy.name}));
  });
  return fill("Strategy {} saved", {strategy.name});
}

Outcome<OrderedJson> list_agent_strategies(AppContext& app) {
  const Strategies copy = app.agent_strategies.copy();
  OrderedJson list = OrderedJson::array();
  for (const AgentStrategy& strategy : copy) list.push_back(strategy_value(strategy));
  return list;
}

Outcome<std::string> delete_agent_strategy(AppContext& app, const std::string& id) {
  std::optional<std::string> removed = app.agent_strategies.with([&](Strategies& list) -> std::optional<std::string> {
    auto it = find_id(list, id);
    if (it == list.end()) return std::nullopt;
    std::string name = std::move(it->name);
    list.erase(it);
    append_bot_log(app, fill("Strategy deleted: {}", {name}));
    return name;
  });
  if (!removed) return fail("Strategy not found");
  return fill("Strategy {} deleted", {*removed});
}

Outcome<std::string> run_agent_strategy(AppContext& app, const std::string& id) {
  std::optional<AgentStrategy> strategy = app.agent_strategies.with([&](Strategies& list) -> std::optional<AgentStrategy> {
    auto it = find_id(list, id);
    if (it == list.end()) return std::nullopt;
    return *it;
  });
  if (!strategy) return fail("Strategy not found");

  Outcome<std::string> scan = run_scan_cycle(app);
  if (!scan.ok()) {
    const std::string text = fill("Strategy {} failed: {}", {strategy->name, scan.error()});
    append_bot_log(app, text);
    return fail(text);
  }
  append_bot_log(app, fill("Strategy {} completed: {}", {strategy->name, scan.value()}));
  return fill("Strategy {} executed: {}", {strategy->name, scan.value()});
}

}  // namespace korvex
