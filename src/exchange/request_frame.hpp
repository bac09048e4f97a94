#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/outcome.hpp"
#include "state/api_keys.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// The OK-ACCESS-SIGN value: standard Base64 (44 characters, padded) of HMAC-SHA256 keyed
/// with `api_secret` over timestamp + upper-cased method + request path + body.
std::string sign_request(std::string_view timestamp, std::string_view method,
                         std::string_view request_path, std::string_view body,
                         std::string_view api_secret);

/// A full copy of a key record, for handing to another thread.
ApiKeys clone_api_keys(const ApiKeys& keys);

/// The outcome of one exchange call: the decoded reply, or which step failed.
struct ExchangeReply {
  enum class Fault { none, client, transport, not_json };

  Fault fault = Fault::none;
  /// The client's or the decoder's own text when `fault` is not `none`.
  std::string error;
  /// The decoded reply, whatever the HTTP status was.
  Json value;
  /// The reply's HTTP status; 0 when no reply came.
  long status = 0;
  /// Whether the request may have reached the exchange: it began to go out (a reply came,
  /// or the call failed after that point).
  bool request_sent = false;

  bool ok() const { return fault == Fault::none; }
  /// The reply, or the failure text: a transport failure fills `transport_template`
  /// ("{}" = the client's description), the other failures stand alone.
  Outcome<Json> worded(std::string_view transport_template) const&;
  Outcome<Json> worded(std::string_view transport_template) &&;
};

/// A request path with its query: each "{}" of `pattern` takes the next value with every
/// byte outside A-Z a-z 0-9 - . _ ~ percent-encoded, so ordinary ids, sizes and prices go
/// out byte for byte. Fails, so that nothing is sent, when a value holds a control
/// character.
Outcome<std::string> exchange_path(std::string_view pattern, std::initializer_list<std::string_view> values);

/// A JSON body from a template whose "{}"s stand between quotes: each value is escaped as
/// the inside of a JSON string. Fails, so that nothing is sent, when a value holds a
/// control character or is not UTF-8.
Outcome<std::string> exchange_body(std::string_view pattern, std::initializer_list<std::string_view> values);

/// A call's time limit in force: `seconds` scaled by the context's `time_limit_scale`.
std::chrono::milliseconds exchange_time_limit(const AppContext& ctx, int seconds);

/// A signed call on the US endpoint. `method` is "GET" or "POST"; `body` is sent (as
/// application/json) only with POST and is signed exactly as sent.
ExchangeReply signed_call(AppContext& ctx, const ApiKeys& keys, std::string_view method,
                          const std::string& request_path, const std::string& body, int limit_seconds);

/// An unsigned GET on `endpoint` (an origin such as ctx.endpoints.global).
ExchangeReply public_call(AppContext& ctx, const std::string& endpoint, const std::string& request_path,
                          int limit_seconds);

/// Decodes a reply body as JSON; the failure is the decoder's text, with its position.
Outcome<Json> decode_reply(std::string_view body);

/// Reads the key record for a command body: the store's error text, "No API keys
/// found", "Invalid API keys format", or the reader's message with its position.
Outcome<ApiKeys> read_command_keys(AppContext& ctx);

}  // namespace korvex
