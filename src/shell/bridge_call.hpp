#pragma once

#include <string>

#include "common/json.hpp"
#include "shell/app_config.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// The page's name for the update extension's check. It is not in the command table
/// and nothing in the system or the page calls it.
inline constexpr const char* kUpdateCheckCall = "plugin:updater|check";

/// One call from the page in the window, as the page's bridge object answers it:
/// {"ok":true,"value":payload} or {"ok":false,"error":text}. The update check is
/// answered first, then the command table through `invoke_handler`; any other name
/// fails with "Command {} not found". Runs the body on the calling thread.
OrderedJson answer_bridge_call(AppContext& ctx, const AppConfig& config, const std::string& name, const Json& args);

/// The bridge message as the page's script sends it, {"token","name","args"}: the name
/// and arguments when the text parses and carries `token`, else a failure text.
struct BridgeMessage {
  std::string name;
  Json args;
};
Outcome<BridgeMessage> read_bridge_message(const std::string& text, const std::string& token);

/// The script put into the window's page at document start: `window.korvexBridge`
/// with `invoke(name, args)` answering a Promise that resolves with the payload or
/// rejects with the failure text. `handler` names the script message handler.
std::string bridge_script(const std::string& handler, const std::string& token);

}  // namespace korvex
