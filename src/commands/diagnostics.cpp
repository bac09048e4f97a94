#include "commands/diagnostics.hpp"

#include "commands/web_secrets.hpp"
#include "common/text.hpp"
#include "exchange/request_frame.hpp"
#include "platform/http_status.hpp"
#include "platform/https_client.hpp"
#include "state/key_commands.hpp"

namespace korvex {

Outcome<std::string> debug_store(AppContext& ctx) {
  auto store = ctx.open_settings();
  if (!store.ok()) return fill("Store error: {}", {store.error()});
  const bool has = store.value()->has("api_keys");
  std::string raw = "none";
  if (store.value()->get("api_keys").has_value()) {
    raw = std::string(kSecretMask);
    if (read_key_record(*store.value()).state == KeyRecord::State::found) {
      OrderedJson masked;
      masked["api_key"] = std::string(kSecretMask);
      masked["api_secret"] = std::string(kSecretMask);
      masked["passphrase"] = std::string(kSecretMask);
      raw = to_json_text(masked);
    }
  }
  return fill("has_api_keys: {}, raw_value: {}", {has ? "true" : "false", raw});
}

Outcome<std::string> diagnose_network(AppContext& ctx) {
  auto client = HttpsClient::build(exchange_time_limit(ctx, 5));
  if (!client.ok()) return client.failure();
  const std::string tickers = "/api/v5/market/tickers?instType=SPOT&limit=1";
  const std::pair<const char*, std::string> probes[] = {
      {"OKX Public", ctx.endpoints.global + tickers},
      {"OKX US", ctx.endpoints.us + tickers},
      {"Google", ctx.endpoints.probe},
  };
  std::string lines;
  for (const auto& [label, url] : probes) {
    HttpRequest request;
    request.url = url;
    request.read_body = false;
    auto reply = client->send(request);
    if (!lines.empty()) lines += "\n";
    lines += reply.ok() ? fill("OK {}: {}", {label, status_with_reason(reply->status)})
                        : fill("FAIL {}: {}", {label, reply.error()});
  }
  return lines;
}

Outcome<std::string> debug_balance(AppContext& ctx) {
  auto record = read_key_record(ctx);
  if (!record.ok()) return std::string(R"({"funding_account":{},"trading_account":{}})");
  switch (record->state) {
    case KeyRecord::State::missing:
    case KeyRecord::State::wrong_form:
      return std::string(R"({"funding_account":{},"trading_account":{"code":"no_keys"}})");
    case KeyRecord::State::unparsable:
      return fail(record->message);
    case KeyRecord::State::found:
      break;
  }
  auto reply = signed_call(ctx, record->keys, "GET", "/api/v5/account/balance", "", 8)
                   .worded("Balance request failed: {}");
  if (!reply.ok()) return reply.failure();
  Json answer = Json::object();
  answer["trading_account"] = std::move(reply).value();
  return to_json_text(answer);
}

}  // namespace korvex
