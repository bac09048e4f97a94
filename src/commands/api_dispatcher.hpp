#pragma once

#include <string>

#include "commands/command_table.hpp"
#include "common/json.hpp"
#include "common/outcome.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// The HTTP-side dispatcher: runs the command named exactly `name` (byte for byte) if
/// it is offered over HTTP, with its arguments read from `args` (every argument absent
/// when that is not an object), and answers one text. Unknown and window-only names
/// fail with "Unknown command: {}". An argument that is absent or not accepted fails
/// with the command's own text or runs the body with its stand-in. Results become text:
/// Text and JSON text unchanged, Bool "true"/"false", Text list and JSON value as
/// compact JSON. Never fails in any other way.
Outcome<std::string> dispatch_api_command(AppContext& ctx, const std::string& name, const Json& args);

/// The same for one row, whatever table it comes from and whatever its sides.
Outcome<std::string> dispatch_api_row(AppContext& ctx, const Command& command, const Json& args);

}  // namespace korvex
