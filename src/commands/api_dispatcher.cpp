#include "commands/api_dispatcher.hpp"

#include <vector>

#include "agent/agent_strategies.hpp"
#include "commands/command_table.hpp"
#include "common/text.hpp"

namespace korvex {

namespace {

/// Whether the member counts as given for an argument of `type`. A key record counts as
/// given whatever its shape; its reader then speaks for it.
bool accepted(ArgType type, const Json& member) {
  switch (type) {
    case ArgType::text:
      return member.is_string();
    case ArgType::number:
      return member.is_number();
    case ArgType::any_json:
    case ArgType::api_keys:
    case ArgType::agent_strategy:
      return true;
  }
  return false;
}

Outcome<ArgValue> read_argument(const ArgSpec& param, const Json& args) {
  const Json* member = nullptr;
  if (args.is_object()) {
    auto it = args.find(param.key);
    if (it != args.end()) member = &*it;
  }
  if (member == nullptr || !accepted(param.type, *member)) {
    if (param.http.stand_in) return *param.http.stand_in;
    return fail(param.http.failure.value_or("Missing " + param.key));
  }
  switch (param.type) {
    case ArgType::text:
      return ArgValue(member->get<std::string>());
    case ArgType::number:
      return ArgValue(member->get<double>());
    case ArgType::any_json:
      return ArgValue(*member);
    case ArgType::api_keys: {
      Outcome<ApiKeys> keys = api_keys_from_value(*member);
      if (!keys.ok()) return keys.failure();
      return ArgValue(std::move(keys).value());
    }
    case ArgType::agent_strategy: {
      Outcome<AgentStrategy> strategy = agent_strategy_from_value(*member);
      if (!strategy.ok()) return strategy.failure();
      return ArgValue(std::move(strategy).value());
    }
  }
  return fail("unknown argument type");
}

struct ReplyText {
  std::string operator()(std::string text) const { return text; }
  std::string operator()(bool value) const { return value ? "true" : "false"; }
  std::string operator()(const std::vector<std::string>& list) const { return to_json_text(Json(list)); }
  std::string operator()(const Json& value) const { return to_json_text(value); }
  std::string operator()(const OrderedJson& value) const { return to_json_text(value); }
};

}  // namespace

Outcome<std::string> dispatch_api_row(AppContext& ctx, const Command& command, const Json& args) {
  std::vector<ArgValue> values;
  values.reserve(command.args.size());
  for (const ArgSpec& param : command.args) {
    Outcome<ArgValue> value = read_argument(param, args);
    if (!value.ok()) return value.failure();
    values.push_back(std::move(value).value());
  }

  Outcome<Payload> result = command.http_body(ctx, values);
  if (!result.ok()) return result.failure();
  return std::visit(ReplyText{}, std::move(result).value());
}

Outcome<std::string> dispatch_api_command(AppContext& ctx, const std::string& name, const Json& args) {
  const Command* command = find_command(name);
  if (command == nullptr || !command->over_http()) return fail(fill("Unknown command: {}", {name}));
  return dispatch_api_row(ctx, *command, args);
}

}  // namespace korvex
