#include "ai/chat.hpp"

#include "common/json.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "exchange/portfolio.hpp"
#include "exchange/request_frame.hpp"
#include "platform/http_status.hpp"
#include "platform/https_client.hpp"
#include "state/process_state.hpp"
#include "state/secrets.hpp"

namespace korvex {

namespace {

constexpr const char* kModel = "openai/gpt-4o-mini";
constexpr const char* kSystemPrompt =
    "You are an AI crypto trader assistant for a live OKX US account. Use the provided account context to "
    "answer accurately. Context: {}";
constexpr int kTimeLimitSeconds = 30;

// A header value may hold the tab but no other control character: a line break would
// let the stored key write headers of its own.
bool fits_header_value(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

Json json_or_null(const std::string& text) {
  Outcome<Json> parsed = parse_json_text(text);
  return parsed.ok() ? std::move(parsed).value() : Json(nullptr);
}

// The first choice's message content, when the reply has that shape.
const std::string* reply_content(const Json& reply) {
  if (!reply.is_object()) return nullptr;
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return nullptr;
  const Json& first = choices->front();
  if (!first.is_object()) return nullptr;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return nullptr;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return nullptr;
  return &content->get_ref<const std::string&>();
}

}  // namespace

std::string account_context_text(AppContext& app) {
  const std::string portfolio = get_portfolio(app).value_or("{}");
  const std::string positions = get_positions(app).value_or("[]");
  const std::string recent = get_recent_trades(app).value_or("[]");
  const std::string log = to_json_text(Json(get_bot_log(app).value_or({})));
  const std::string mode = get_current_mode(app).value_or("unknown");

  Json context = Json::object();
  context["botLog"] = json_or_null(log);
  context["mode"] = mode;
  context["portfolio"] = json_or_null(portfolio);
  context["positions"] = json_or_null(positions);
  context["recentTrades"] = json_or_null(recent);
  return to_json_text(context);
}

std::string chat_request_body(const std::string& system_prompt, const std::string& message) {
  Json body = Json::object();
  body["messages"] = Json::array({Json{{"content", system_prompt}, {"role", "system"}},
                                  Json{{"content", message}, {"role", "user"}}});
  body["model"] = kModel;
  return to_json_text(body);
}

Outcome<std::string> chat_ai(AppContext& app, const std::string& message) {
  Outcome<SettingsStore*> store = app.open_settings();
  if (!store.ok()) return store.failure();
  StoredSecret stored = read_stored_secret(*store.value(), "openrouter_key");
  const std::string key = stored.is_text() ? std::move(stored.text) : std::string("MOCK_KEY");

  const std::string system_prompt = fill(kSystemPrompt, {account_context_text(app)});

  Outcome<HttpsClient> client =
      HttpsClient::build(exchange_time_limit(app, kTimeLimitSeconds), HttpsClient::LimitScope::whole_request);
  if (!client.ok()) return client.failure();
  if (!fits_header_value(key)) {
    return fail("OpenRouter request failed: the service key holds a control character and cannot be sent");
  }

  HttpRequest request;
  request.method = "POST";
  request.url = app.endpoints.ai + kChatCompletionsPath;
  request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  request.body = chat_request_body(system_prompt, message);

  Outcome<HttpReply> reply = client->send(request);
  if (!reply.ok()) return fail(fill("OpenRouter request failed: {}", {reply.error()}));
  if (reply->status < 200 || reply->status > 299) {
    return fail(fill("OpenRouter error: status {}", {status_with_reason(reply->status)}));
  }
  Outcome<Json> decoded = parse_json_text(reply->body);
  if (!decoded.ok()) return decoded.failure();
  if (const std::string* content = reply_content(decoded.value())) return *content;
  return std::string("No response");
}

}  // namespace korvex
