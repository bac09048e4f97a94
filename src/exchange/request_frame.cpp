#include "exchange/request_frame.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <vector>

#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "platform/https_client.hpp"
#include "state/key_commands.hpp"

namespace korvex {

namespace {

bool has_control_character(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

constexpr const char* kControlRefusal = "Request not sent: a value holds a control character";

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
  return out;
}

// The inside of a JSON string literal; control characters were refused beforehand, so
// only the quote and the backslash need escaping.
std::string json_string_inside(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string fill_all(std::string_view pattern, const std::vector<std::string>& values) {
  std::string out;
  size_t next = 0;
  size_t pos = 0;
  while (pos < pattern.size()) {
    if (next < values.size() && pattern.compare(pos, 2, "{}") == 0) {
      out += values[next++];
      pos += 2;
    } else {
      out += pattern[pos++];
    }
  }
  return out;
}

ExchangeReply send_and_decode(const HttpsClient& client, const HttpRequest& request) {
  ExchangeReply out;
  auto reply = client.send(request, &out.request_sent);
  if (!reply.ok()) {
    out.fault = ExchangeReply::Fault::transport;
    out.error = reply.error();
    return out;
  }
  // The exchange's verdict is in the JSON; the status only tells an order placer whose
  // order met a server fault that the order may still have been taken.
  out.status = reply->status;
  auto decoded = decode_reply(reply->body);
  if (!decoded.ok()) {
    out.fault = ExchangeReply::Fault::not_json;
    out.error = decoded.error();
    return out;
  }
  out.value = std::move(decoded).value();
  return out;
}

ExchangeReply client_fault(const std::string& text) {
  ExchangeReply out;
  out.fault = ExchangeReply::Fault::client;
  out.error = text;
  return out;
}

}  // namespace

std::string sign_request(std::string_view timestamp, std::string_view method, std::string_view request_path,
                         std::string_view body, std::string_view api_secret) {
  std::string prehash(timestamp);
  prehash += upper_ascii(method);
  prehash += request_path;
  prehash += body;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  static const unsigned char no_key = 0;
  const void* key = api_secret.empty() ? static_cast<const void*>(&no_key) : api_secret.data();
  HMAC(EVP_sha256(), key, static_cast<int>(api_secret.size()),
       reinterpret_cast<const unsigned char*>(prehash.data()), prehash.size(), digest, &digest_len);

  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int encoded_len = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_len));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(encoded_len));
}

ApiKeys clone_api_keys(const ApiKeys& keys) { return ApiKeys{keys.api_key, keys.api_secret, keys.passphrase}; }

Outcome<Json> ExchangeReply::worded(std::string_view transport_template) const& {
  return ExchangeReply(*this).worded(transport_template);
}

Outcome<Json> ExchangeReply::worded(std::string_view transport_template) && {
  switch (fault) {
    case Fault::none:
      return std::move(value);
    case Fault::transport:
      return fail(fill(transport_template, {error}));
    case Fault::client:
    case Fault::not_json:
      break;
  }
  return fail(error);
}

Outcome<std::string> exchange_path(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::vector<std::string> encoded;
  for (std::string_view value : values) {
    if (has_control_character(value)) return fail(kControlRefusal);
    encoded.push_back(percent_encode(value));
  }
  return fill_all(pattern, encoded);
}

Outcome<std::string> exchange_body(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::vector<std::string> escaped;
  for (std::string_view value : values) {
    if (has_control_character(value)) return fail(kControlRefusal);
    if (!is_valid_utf8(value)) return fail("Request not sent: a value is not valid UTF-8");
    escaped.push_back(json_string_inside(value));
  }
  return fill_all(pattern, escaped);
}

std::chrono::milliseconds exchange_time_limit(const AppContext& ctx, int seconds) {
  double ms = std::round(seconds * 1000.0 * ctx.time_limit_scale);
  return std::chrono::milliseconds(ms < 1 ? 1 : static_cast<long long>(ms));
}

Outcome<Json> decode_reply(std::string_view body) { return parse_json_text(body); }

ExchangeReply signed_call(AppContext& ctx, const ApiKeys& keys, std::string_view method,
                          const std::string& request_path, const std::string& body, int limit_seconds) {
  // The key and passphrase travel as header values: a line break in a stored record
  // would let it write headers of its own.
  if (has_control_character(keys.api_key) || has_control_character(keys.passphrase)) {
    return client_fault("Request not sent: the API key or passphrase holds a control character");
  }
  std::string timestamp = format_exchange_timestamp(ctx.clock.now());
  auto client = HttpsClient::build(exchange_time_limit(ctx, limit_seconds));
  if (!client.ok()) return client_fault(client.error());

  HttpRequest request;
  request.method = upper_ascii(method);
  const bool post = request.method == "POST";
  const std::string& signed_body = post ? body : std::string();
  request.url = ctx.endpoints.us + request_path;
  request.headers = {
      {"OK-ACCESS-KEY", keys.api_key},
      {"OK-ACCESS-SIGN", sign_request(timestamp, request.method, request_path, signed_body, keys.api_secret)},
      {"OK-ACCESS-TIMESTAMP", timestamp},
      {"OK-ACCESS-PASSPHRASE", keys.passphrase},
  };
  if (post) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
  }
  return send_and_decode(client.value(), request);
}

ExchangeReply public_call(AppContext& ctx, const std::string& endpoint, const std::string& request_path,
                          int limit_seconds) {
  auto client = HttpsClient::build(exchange_time_limit(ctx, limit_seconds));
  if (!client.ok()) return client_fault(client.error());
  HttpRequest request;
  request.url = endpoint + request_path;
  return send_and_decode(client.value(), request);
}

Outcome<ApiKeys> read_command_keys(AppContext& ctx) {
  auto record = read_key_record(ctx);
  if (!record.ok()) return record.failure();
  switch (record->state) {
    case KeyRecord::State::missing:
      return fail("No API keys found");
    case KeyRecord::State::wrong_form:
      return fail("Invalid API keys format");
    case KeyRecord::State::unparsable:
      return fail(record->message);
    case KeyRecord::State::found:
      break;
  }
  return std::move(record->keys);
}

}  // namespace korvex
