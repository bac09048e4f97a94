#include "exchange/portfolio.hpp"

#include <cstdint>

#include "common/text.hpp"
#include "exchange/balances.hpp"
#include "exchange/exchange_number.hpp"
#include "exchange/request_frame.hpp"
#include "state/key_commands.hpp"
#include "state/process_state.hpp"

namespace korvex {

namespace {

constexpr double kDust = 1e-8;

// The "details" rows of the reply's first "data" element, or nothing.
const Json* details_of(const Json& reply, const Json** first_out = nullptr) {
  if (!reply.is_object()) return nullptr;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array() || data->empty()) return nullptr;
  const Json& first = data->front();
  if (first_out) *first_out = &first;
  if (!first.is_object()) return nullptr;
  auto details = first.find("details");
  if (details == first.end() || !details->is_array()) return nullptr;
  return &*details;
}

const std::string* ccy_of(const Json& row) {
  if (!row.is_object()) return nullptr;
  auto ccy = row.find("ccy");
  if (ccy == row.end() || !ccy->is_string()) return nullptr;
  return &ccy->get_ref<const std::string&>();
}

bool is_cash(const std::string* ccy) { return ccy && (*ccy == "USD" || *ccy == "USDT"); }

Outcome<Json> balance_reply(AppContext& ctx, const ApiKeys& keys) {
  return signed_call(ctx, keys, "GET", "/api/v5/account/balance", "", 5).worded("Balance request failed: {}");
}

}  // namespace

OrderedJson portfolio_summary_of(const Json& reply, std::uint32_t wins, std::uint32_t losses, double session_pnl) {
  const Json* first = nullptr;
  const Json* details = details_of(reply, &first);
  const double total = first ? exchange_number(*first, "totalEq").value_or(0) : 0;
  double cash = 0;
  std::uint32_t open = 0;
  if (details) {
    for (const Json& row : *details) {
      const double eq_usd = exchange_number(row, "eqUsd").value_or(0);
      if (is_cash(ccy_of(row))) {
        cash += eq_usd;
      } else if (eq_usd >= 1) {
        ++open;
      }
    }
  }
  OrderedJson summary;
  summary["total_usd"] = total;
  summary["cash_usd"] = cash;
  summary["open_count"] = open;
  summary["realized_pnl"] = session_pnl;
  summary["daily_pnl"] = session_pnl;
  summary["wins"] = wins;
  summary["losses"] = losses;
  summary["closed_trades"] = wins + losses;
  return summary;
}

Json positions_of(const Json& reply, const EntryPrices& entry_prices) {
  Json positions = Json::array();
  const Json* details = details_of(reply);
  if (!details) return positions;
  for (const Json& row : *details) {
    const std::string* ccy = ccy_of(row);
    if (!ccy || is_cash(ccy)) continue;
    // This view prefers "cashBal", unlike the balance rows.
    double sz = 0;
    if (row.contains("cashBal")) {
      sz = exchange_number(row, "cashBal").value_or(0);
    } else {
      sz = exchange_number(row, "availBal").value_or(0);
    }
    const double eq_usd = exchange_number(row, "eqUsd").value_or(0);
    double avg_px = exchange_number(row, "avgPx").value_or(0);
    if (!(avg_px > 0)) {
      auto stored = entry_prices.find(*ccy);
      avg_px = stored == entry_prices.end() ? 0 : stored->second;
    }
    if (sz < kDust || (eq_usd > 0 && eq_usd < 1)) continue;

    const double mark_px = (eq_usd > 0 && sz > 0) ? eq_usd / sz : avg_px;
    const bool has_cost = avg_px > 0;
    positions.push_back(Json{
        {"avgPx", format_plain(avg_px)},
        {"ccy", *ccy},
        {"eqUsd", format_plain(eq_usd)},
        {"instId", *ccy + "-USDT"},
        {"markPx", format_plain(mark_px)},
        {"side", "long"},
        {"sz", format_plain(sz)},
        {"upl", format_plain(has_cost ? sz * (mark_px - avg_px) : 0)},
        {"uplPct", format_plain(has_cost ? (mark_px - avg_px) / avg_px * 100 : 0)},
    });
  }
  return positions;
}

Outcome<std::string> get_portfolio(AppContext& ctx) {
  Outcome<KeyRecord> record = read_key_record(ctx);
  if (!record.ok()) return record.failure();
  switch (record->state) {
    case KeyRecord::State::missing:
      return fail("No API keys found. Add keys in Settings.");
    case KeyRecord::State::wrong_form:
      return fail("API keys format invalid - please re-save keys");
    case KeyRecord::State::unparsable:
      return fail(record->message);
    case KeyRecord::State::found:
      break;
  }

  Outcome<Json> reply = balance_reply(ctx, record->keys);
  if (!reply.ok()) return reply.failure();
  const Json& answer = reply.value();
  auto code = answer.is_object() ? answer.find("code") : answer.end();
  if (!answer.is_object() || code == answer.end() || !code->is_string() ||
      code->get_ref<const std::string&>() != "0") {
    std::string message = "unknown";
    if (answer.is_object()) {
      auto msg = answer.find("msg");
      if (msg != answer.end() && msg->is_string()) message = msg->get<std::string>();
    }
    return fail(fill("Balance API error: {}", {message}));
  }

  const std::uint32_t wins = ctx.win_count.copy();
  const std::uint32_t losses = ctx.loss_count.copy();
  const double pnl = ctx.session_pnl.copy();
  return to_json_text(portfolio_summary_of(answer, wins, losses, pnl));
}

Outcome<std::string> get_positions(AppContext& ctx) {
  Outcome<ApiKeys> keys = read_command_keys(ctx);
  if (!keys.ok()) return keys.failure();
  const EntryPrices entry_prices = load_entry_prices(ctx);

  Outcome<Json> reply = balance_reply(ctx, keys.value());
  if (!reply.ok()) return reply.failure();
  log_balance_refusal(ctx, reply.value());

  // "code" sorts before "data", so the ascending object keeps the written order.
  return to_json_text(Json{{"code", "0"}, {"data", positions_of(reply.value(), entry_prices)}});
}

}  // namespace korvex
