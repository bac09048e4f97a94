#include "commands/window_dispatcher.hpp"

#include <vector>

#include "agent/agent_strategies.hpp"
#include "commands/command_table.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"

namespace korvex {

namespace {

/// The reason an argument was not accepted, or its value.
Outcome<ArgValue> read_argument(const Command& command, const ArgSpec& param, const Json& args) {
  // A payload that is not an object names no key, so every argument counts as missing.
  const Json* member = nullptr;
  if (args.is_object()) {
    auto it = args.find(param.key);
    if (it != args.end()) member = &*it;
  }
  if (member == nullptr) return fail(fill("command {} missing required key {}", {command.name, param.key}));
  switch (param.type) {
    case ArgType::text:
      if (member->is_string()) return ArgValue(member->get<std::string>());
      return fail(fill("invalid type: {}, expected a string", {describe_json_value(*member)}));
    case ArgType::number:
      if (member->is_number()) return ArgValue(member->get<double>());
      return fail(fill("invalid type: {}, expected f64", {describe_json_value(*member)}));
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

OrderedJson window_payload(Payload payload) {
  return std::visit([](auto&& value) { return OrderedJson(std::move(value)); }, std::move(payload));
}

}  // namespace

void invoke_command(AppContext& ctx, const Command& command, const Json& args, const CallResponder& responder) {
  std::vector<ArgValue> values;
  values.reserve(command.args.size());
  for (const ArgSpec& param : command.args) {
    Outcome<ArgValue> value = read_argument(command, param, args);
    if (!value.ok()) {
      responder.reject(Json(fill("invalid args `{}` for command `{}`: {}", {param.key, command.name, value.error()})));
      return;
    }
    values.push_back(std::move(value).value());
  }

  Outcome<Payload> result = command.body(ctx, values);
  if (!result.ok()) {
    responder.reject(Json(result.error()));
  } else {
    responder.resolve(window_payload(std::move(result).value()));
  }
}

bool invoke_handler(AppContext& ctx, const std::string& name, const Json& args, const CallResponder& responder) {
  const Command* command = find_command(name);
  if (command == nullptr) return false;
  invoke_command(ctx, *command, args, responder);
  return true;
}

std::string command_not_found_text(const std::string& name) { return fill("Command {} not found", {name}); }

}  // namespace korvex
