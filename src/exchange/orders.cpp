#include "exchange/orders.hpp"

#include "common/text.hpp"
#include "exchange/request_frame.hpp"
#include "state/process_state.hpp"

namespace korvex {

namespace {

bool is_text(const Json& object, const char* name, const char* expected) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

const Json* first_data_row(const Json& reply) {
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array() || data->empty()) return nullptr;
  return &data->front();
}

}  // namespace

Outcome<std::string> get_open_orders(AppContext& ctx) {
  auto keys = read_command_keys(ctx);
  if (!keys.ok()) return keys.failure();
  auto reply = signed_call(ctx, keys.value(), "GET", "/api/v5/trade/orders-pending", "", 5)
                   .worded("Open orders request failed: {}");
  if (!reply.ok()) return reply.failure();
  return to_json_text(reply.value());
}

Outcome<std::string> cancel_order(AppContext& ctx, const std::string& inst_id, const std::string& ord_id) {
  auto keys = read_command_keys(ctx);
  if (!keys.ok()) return keys.failure();
  auto body = exchange_body(R"({"instId":"{}","ordId":"{}"})", {inst_id, ord_id});
  if (!body.ok()) return body.failure();
  auto reply = signed_call(ctx, keys.value(), "POST", "/api/v5/trade/cancel-order", body.value(), 8)
                   .worded("Cancel request failed: {}");
  if (!reply.ok()) return reply.failure();

  const Json& value = reply.value();
  bool canceled = false;
  if (value.is_object()) {
    const Json* first = first_data_row(value);
    canceled = is_text(value, "code", "0") || (first && first->is_object() && is_text(*first, "sCode", "0"));
  }
  if (!canceled) return fail(fill("Cancel order failed: {}", {to_json_text(value)}));
  return fill("Canceled order {}", {ord_id});
}

Outcome<std::string> place_algo_order(AppContext& ctx, const std::string& inst_id, const std::string& sz,
                                      const std::string& tp_trigger, const std::string& sl_trigger) {
  auto keys = read_command_keys(ctx);
  if (!keys.ok()) return keys.failure();

  const std::string mode = current_mode(ctx);
  if (mode == "paper") {
    return fill("[PAPER] TP/SL set for {} (TP: {}, SL: {})", {inst_id, tp_trigger, sl_trigger});
  }
  if (mode == "disabled") return fail("Trading disabled");

  auto body = exchange_body(
      R"({"instId":"{}","tdMode":"cash","side":"sell","ordType":"oco","sz":"{}","tpTriggerPx":"{}","tpOrdPx":"-1","slTriggerPx":"{}","slOrdPx":"-1"})",
      {inst_id, sz, tp_trigger, sl_trigger});
  if (!body.ok()) return body.failure();
  auto reply = signed_call(ctx, keys.value(), "POST", "/api/v5/trade/order-algo", body.value(), 15)
                   .worded("Algo Order request failed: {}");
  if (!reply.ok()) return reply.failure();

  const Json& value = reply.value();
  if (value.is_object() && is_text(value, "code", "0")) return fill("TP/SL order placed for {}", {inst_id});
  std::string reason = to_json_text(value);
  if (value.is_object()) {
    const Json* first = first_data_row(value);
    if (first && first->is_object()) {
      auto msg = first->find("sMsg");
      if (msg != first->end() && msg->is_string()) reason = msg->get<std::string>();
    }
  }
  return fail(fill("Algo order failed ({}): {}", {inst_id, reason}));
}

}  // namespace korvex
