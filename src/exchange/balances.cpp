#include "exchange/balances.hpp"

#include "common/text.hpp"
#include "exchange/exchange_number.hpp"
#include "exchange/request_frame.hpp"
#include "state/process_state.hpp"

namespace korvex {

namespace {

constexpr double kDust = 1e-8;
constexpr std::int64_t kErrorLogGapSeconds = 60;

}  // namespace

void log_balance_refusal(AppContext& ctx, const Json& reply) {
  if (!reply.is_object()) return;
  auto code = reply.find("code");
  if (code == reply.end() || (code->is_string() && code->get_ref<const std::string&>() == "0")) return;
  std::string message;
  auto msg = reply.find("msg");
  if (msg != reply.end() && msg->is_string()) message = msg->get<std::string>();
  if (message.empty()) message = "code " + (code->is_string() ? code->get<std::string>() : to_json_text(*code));

  const std::int64_t now = ctx.clock.unix_seconds();
  bool due = ctx.balance_error_logged_at.with([&](std::int64_t& last) {
    if (last != INT64_MIN && now - last < kErrorLogGapSeconds && now >= last) return false;
    last = now;
    return true;
  });
  if (due) append_bot_log(ctx, fill("⚠️ Balance API error: {}", {message}));
}

std::vector<Balance> balances_of_reply(const Json& reply) {
  std::vector<Balance> rows;
  if (!reply.is_object()) return rows;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array() || data->empty()) return rows;
  const Json& first = data->front();
  if (!first.is_object()) return rows;
  auto details = first.find("details");
  if (details == first.end() || !details->is_array()) return rows;

  for (const Json& element : *details) {
    if (!element.is_object() || element.empty()) continue;
    auto ccy = element.find("ccy");
    if (ccy == element.end() || !ccy->is_string() || ccy->get_ref<const std::string&>().empty()) continue;
    Balance row;
    row.ccy = ccy->get<std::string>();
    // "availBal" decides by its presence, even when it reads as nothing.
    if (element.contains("availBal")) {
      row.avail = exchange_number(element, "availBal").value_or(0);
    } else {
      row.avail = exchange_number(element, "cashBal").value_or(0);
    }
    row.eq_usd = exchange_number(element, "eqUsd").value_or(0);
    row.avg_px = exchange_number(element, "avgPx").value_or(0);
    if (row.avail > kDust) rows.push_back(std::move(row));
  }
  return rows;
}

Outcome<std::vector<Balance>> fetch_balances(AppContext& ctx, const ApiKeys& keys) {
  auto reply = signed_call(ctx, keys, "GET", "/api/v5/account/balance", "", 5).worded("Balance request failed: {}");
  if (!reply.ok()) return reply.failure();
  log_balance_refusal(ctx, reply.value());
  return balances_of_reply(reply.value());
}

}  // namespace korvex
