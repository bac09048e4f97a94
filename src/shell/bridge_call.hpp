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

/// The bridge message as the page's script sends it, {"token","id","name","args"}: the
/// call's id, name and arguments when the text parses and carries `token`, else a
/// failure text.
struct BridgeMessage {
  std::string id;
  std::string name;
  Json args;
};
Outcome<BridgeMessage> read_bridge_message(const std::string& text, const std::string& token);

/// The script put into the window's page at document start: `window.korvexBridge`
/// with `invoke(name, args)` answering a Promise that resolves with the payload or
/// rejects with the failure text. `handler` names the script message handler; the
/// message is answered at once, and the call's own answer comes later through
/// `kBridgeSettleCall`. A rejected message rejects the call with the handler's error.
/// Call ids are drawn afresh by every document, so an answer owed to a page that has
/// since been reloaded settles nothing.
std::string bridge_script(const std::string& handler, const std::string& token);

/// The body of the function that the window runs in the page to settle one call. Its
/// arguments are strings: `token`, the call's `id` and `reply`, the JSON text of
/// `answer_bridge_call`. The page ignores it without the token or for an id it does not
/// wait on.
inline constexpr const char* kBridgeSettleCall = "window.korvexBridge.settle(token, id, reply);";

}  // namespace korvex
