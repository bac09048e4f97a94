#include "shell/bridge_call.hpp"

#include <chrono>

#include "commands/window_dispatcher.hpp"

namespace korvex {

OrderedJson answer_bridge_call(AppContext& ctx, const AppConfig& config, const std::string& name, const Json& args) {
  OrderedJson answer = OrderedJson::object();
  auto reject = [&](Json message) {
    answer["ok"] = false;
    answer["error"] = std::move(message);
  };
  if (name == kUpdateCheckCall) {
    Outcome<Json> checked = check_for_update(config.update, config.version, std::chrono::seconds(30));
    if (checked.ok()) {
      answer["ok"] = true;
      answer["value"] = std::move(checked).value();
    } else {
      reject(Json(checked.error()));
    }
    return answer;
  }
  CallResponder responder{[&](OrderedJson payload) {
                            answer["ok"] = true;
                            answer["value"] = std::move(payload);
                          },
                          reject};
  if (!invoke_handler(ctx, name, args, responder)) reject(Json(command_not_found_text(name)));
  return answer;
}

Outcome<BridgeMessage> read_bridge_message(const std::string& text, const std::string& token) {
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return fail("The bridge message is not a JSON object");
  auto member = message.find("token");
  if (member == message.end() || !member->is_string() || member->get<std::string>() != token) {
    return fail("The bridge message does not come from the dashboard page");
  }
  auto id = message.find("id");
  if (id == message.end() || !id->is_string()) return fail("The bridge message carries no call id");
  auto name = message.find("name");
  if (name == message.end() || !name->is_string()) return fail("The bridge message names no command");
  BridgeMessage out{id->get<std::string>(), name->get<std::string>(), Json::object()};
  if (auto args = message.find("args"); args != message.end()) out.args = *args;
  return out;
}

std::string bridge_script(const std::string& handler, const std::string& token) {
  // The token stays inside this closure: frames of other origins never get this script,
  // so they cannot make a message that the window accepts, and no script of the page
  // can settle a call. The message itself is answered at once; the window holds nothing
  // of the page's while the command runs and settles the call when it has the answer.
  return "(function () {\n"
         "  const handler = window.webkit.messageHandlers[" + json_quote(handler) + "];\n"
         "  const token = " + json_quote(token) + ";\n"
         "  const page = Array.from(crypto.getRandomValues(new Uint32Array(4)), function (n) { return n.toString(16); }).join('-');\n"
         "  const waiting = new Map();\n"
         "  let calls = 0;\n"
         "  const invoke = function (name, args) {\n"
         "    const id = page + ':' + (++calls);\n"
         "    const message = JSON.stringify({ token: token, id: id, name: String(name), args: args === undefined ? {} : args });\n"
         "    return new Promise(function (resolve, reject) {\n"
         "      waiting.set(id, { resolve: resolve, reject: reject });\n"
         "      handler.postMessage(message).catch(function (error) {\n"
         "        waiting.delete(id);\n"
         "        reject(error);\n"
         "      });\n"
         "    });\n"
         "  };\n"
         "  const settle = function (key, id, reply) {\n"
         "    const call = key === token ? waiting.get(id) : undefined;\n"
         "    if (call === undefined) return;\n"
         "    waiting.delete(id);\n"
         "    const answer = JSON.parse(reply);\n"
         "    if (answer.ok) call.resolve(answer.value);\n"
         "    else call.reject(answer.error);\n"
         "  };\n"
         "  Object.defineProperty(window, 'korvexBridge', { value: Object.freeze({ invoke: invoke, settle: settle }), enumerable: false });\n"
         "})();\n";
}

}  // namespace korvex
