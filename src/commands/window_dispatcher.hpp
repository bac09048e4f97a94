#pragma once

#include <functional>
#include <string>

#include "commands/command_table.hpp"
#include "common/json.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// The shell's means to answer one call from the page.
struct CallResponder {
  /// Object members come in the order the body gave them: ascending keys, or a fixed
  /// record's declared order.
  std::function<void(OrderedJson payload)> resolve;
  /// Receives the failure text as a JSON string.
  std::function<void(Json message)> reject;
};

/// The window-side dispatcher. Handles every command of the table (matched byte for
/// byte) and answers true; answers false for any other name and does nothing else.
///
/// A handled call reads the arguments in table order from `args`; the first argument
/// that is missing or of the wrong type rejects the call before the body runs with
/// "invalid args `{key}` for command `{name}`: {reason}". Then the body runs on the
/// calling thread: success resolves with the payload (Text and JSON text as a JSON
/// string, Bool as a JSON boolean, Text list as an array of strings, JSON value as
/// itself); failure rejects with the failure text.
bool invoke_handler(AppContext& ctx, const std::string& name, const Json& args, const CallResponder& responder);

/// The same for one row, whatever table it comes from.
void invoke_command(AppContext& ctx, const Command& command, const Json& args, const CallResponder& responder);

/// The shell's rejection of a call that `invoke_handler` did not handle.
std::string command_not_found_text(const std::string& name);

}  // namespace korvex
