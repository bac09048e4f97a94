#pragma once

// Calling the window side as the page does, and the window side's texts for bad arguments.

#include <string>
#include <utility>

#include "commands/window_dispatcher.hpp"
#include "common/json.hpp"
#include "state/app_context.hpp"

namespace korvex::testing {

/// What the page in the window sees of one call.
struct WindowReply {
  enum class State { not_handled, resolved, rejected } state = State::not_handled;
  Json value;
};

/// Calls `name` with `args` as the window's bridge does.
inline WindowReply call_window(AppContext& ctx, const std::string& name, const Json& args) {
  WindowReply reply;
  CallResponder responder{[&](Json v) { reply = {WindowReply::State::resolved, std::move(v)}; },
                          [&](Json v) { reply = {WindowReply::State::rejected, std::move(v)}; }};
  if (!invoke_handler(ctx, name, args, responder)) reply.state = WindowReply::State::not_handled;
  return reply;
}

/// The window side's rejection of argument `key` of `command`.
inline std::string invalid(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

}  // namespace korvex::testing
