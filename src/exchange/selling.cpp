#include "exchange/selling.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "common/text.hpp"
#include "exchange/balances.hpp"
#include "exchange/market_data.hpp"
#include "exchange/order_placer.hpp"
#include "exchange/request_frame.hpp"
#include "state/process_state.hpp"

namespace korvex {

namespace {

constexpr std::chrono::milliseconds kSettle{300};
constexpr int kCancelLimitSeconds = 4;

// The `avail` of the coin's first balance row; nothing when the read fails or the coin
// has no row.
std::optional<double> fresh_amount(AppContext& ctx, const ApiKeys& keys, const std::string& coin) {
  Outcome<std::vector<Balance>> rows = fetch_balances(ctx, keys);
  if (!rows.ok()) return std::nullopt;
  for (const Balance& row : rows.value()) {
    if (row.ccy == coin) return row.avail;
  }
  return std::nullopt;
}

void free_held_amount(AppContext& ctx, const ApiKeys& keys, const std::string& inst_id) {
  cancel_instrument_orders(ctx, keys, inst_id);
  pause_scaled(ctx, kSettle);
}

Outcome<std::string> sell_at_market(AppContext& ctx, const ApiKeys& keys, const std::string& inst_id,
                                    double amount, double lot) {
  return submit_order(ctx, keys, "sell", inst_id, format_order_size(amount, lot), "market", "");
}

// Digits after the point of a lot size below 1, as it reads with 8 decimals.
int decimals_of_lot(double lot) {
  if (lot >= 1) return 0;
  std::string text = format_fixed(lot, 8);
  while (!text.empty() && text.back() == '0') text.pop_back();
  size_t point = text.find('.');
  return point == std::string::npos ? 0 : static_cast<int>(text.size() - point - 1);
}

}  // namespace

std::string format_order_size(double amount, double lot) {
  if (lot <= 0) {
    std::string text = format_fixed(amount, 8);
    if (text.find('.') != std::string::npos) {
      while (text.back() == '0') text.pop_back();
      if (text.back() == '.') text.pop_back();
    }
    return text;
  }
  const int decimals = decimals_of_lot(lot);
  const double scale = std::pow(10.0, decimals);
  return format_fixed(std::floor(amount * scale) / scale, decimals);
}

void cancel_instrument_orders(AppContext& ctx, const ApiKeys& keys, const std::string& inst_id) {
  // A cancellation is an order of its own: paper and disabled mode never reach the account.
  const std::string mode = current_mode(ctx);
  if (mode == "paper" || mode == "disabled") return;

  Outcome<std::string> path = exchange_path("/api/v5/trade/orders-pending?instType=SPOT&instId={}", {inst_id});
  if (!path.ok()) return;
  ExchangeReply listed = signed_call(ctx, keys, "GET", path.value(), "", kCancelLimitSeconds);
  if (!listed.ok() || !listed.value.is_object()) return;
  auto data = listed.value.find("data");
  if (data == listed.value.end() || !data->is_array()) return;

  for (const Json& order : *data) {
    if (!order.is_object()) continue;
    auto inst = order.find("instId");
    auto ord_id = order.find("ordId");
    // Only this instrument's orders: an answer that ignored the filter must not cost the
    // user orders elsewhere.
    if (inst == order.end() || !inst->is_string() || inst->get_ref<const std::string&>() != inst_id) continue;
    if (ord_id == order.end() || !ord_id->is_string() || ord_id->get_ref<const std::string&>().empty()) continue;
    Outcome<std::string> body =
        exchange_body(R"({"instId":"{}","ordId":"{}"})", {inst_id, ord_id->get_ref<const std::string&>()});
    if (!body.ok()) continue;
    (void)signed_call(ctx, keys, "POST", "/api/v5/trade/cancel-order", body.value(), kCancelLimitSeconds);
  }
}

Outcome<std::string> sell_position(AppContext& ctx, const ApiKeys& keys, const std::string& inst_id, double amount) {
  const InstrumentSpec limits = fetch_instrument_spec(ctx, inst_id);
  const std::string coin = coin_of_inst_id(inst_id);

  if (amount < limits.min_sz) {
    free_held_amount(ctx, keys, inst_id);
    amount = fresh_amount(ctx, keys, coin).value_or(amount);
    if (amount < limits.min_sz) {
      const std::string message =
          fill("Order blocked ({}): Held amount {} < OKX minSz requirement ({}). Sell manually or convert via exchange.",
               {inst_id, format_fixed(amount, 4), format_fixed(limits.min_sz, 4)});
      append_bot_log(ctx, "⚠️ " + message);
      return fail(message);
    }
  }

  Outcome<std::string> result = sell_at_market(ctx, keys, inst_id, amount, limits.lot_sz);
  if (result.ok() || result.error().find("order amount") == std::string::npos) return result;

  free_held_amount(ctx, keys, inst_id);
  std::optional<double> fresh = fresh_amount(ctx, keys, coin);
  if (fresh && *fresh >= limits.min_sz) return sell_at_market(ctx, keys, inst_id, *fresh, limits.lot_sz);
  return result;
}

}  // namespace korvex
