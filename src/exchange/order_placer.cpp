#include "exchange/order_placer.hpp"

#include <cmath>
#include <optional>
#include <thread>

#include "common/text.hpp"
#include "exchange/balances.hpp"
#include "exchange/exchange_number.hpp"
#include "exchange/fill_watcher.hpp"
#include "exchange/market_data.hpp"
#include "exchange/request_frame.hpp"
#include "platform/unicode.hpp"
#include "state/coin_claims.hpp"
#include "state/process_state.hpp"
#include "state/trade_restrictions.hpp"

namespace korvex {

namespace {

constexpr const char* kRestrictionWords[] = {"compliance", "restricted",    "not available", "not supported",
                                             "prohibited", "not permitted", "geographic",    "jurisdiction"};

bool is_positive_size(const std::string& sz) {
  std::optional<double> value = exchange_number(Json(sz));
  return value && std::isfinite(*value) && *value > 0;
}

bool names_a_restriction(const std::string& reason) {
  const std::string lowered = to_lower_unicode(reason);
  for (const char* word : kRestrictionWords) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

bool is_text(const Json& object, const char* name, const char* expected = nullptr) {
  if (!object.is_object()) return false;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return false;
  return expected == nullptr || it->get_ref<const std::string&>() == expected;
}

// The first element of the reply's "data" when it is a non-empty list.
const Json* first_result(const Json& reply) {
  if (!reply.is_object()) return nullptr;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array() || data->empty()) return nullptr;
  return &data->front();
}

std::string refusal_reason(const Json& reply) {
  const Json* first = first_result(reply);
  if (first && is_text(*first, "sMsg")) return first->at("sMsg").get<std::string>();
  return to_json_text(reply);
}

std::optional<std::string> order_id_of(const Json& reply) {
  const Json* first = first_result(reply);
  if (first && is_text(*first, "ordId")) return first->at("ordId").get<std::string>();
  return std::nullopt;
}

std::string time_now(AppContext& ctx) { return format_utc(ctx.clock.now(), "%H:%M:%S"); }

constexpr const char* kMayHaveGoneThrough = " — the order may have gone through; check the exchange";

// Counted before the books, so that a path that finds the count unmoved can trust that
// no sale of the coin has dropped its peak or its entry price yet.
void count_coin_order(AppContext& ctx, const std::string& side, const std::string& inst_id) {
  if (keeps_coin_books(inst_id)) count_order(ctx, side, coin_of_inst_id(inst_id));
}

// An order whose answer was lost after it went out, or whose answer is a server fault or
// unreadable, may stand at the exchange: it counts as placed for every later decision
// and its failure says so.
Failure outcome_unknown(AppContext& ctx, const std::string& side, const std::string& inst_id, std::string why) {
  count_coin_order(ctx, side, inst_id);
  return fail(why + kMayHaveGoneThrough);
}

// The books of an accepted sell: a whole sale ends the coin's entry price and mark.
void close_books(AppContext& ctx, const std::string& inst_id, SaleExtent extent) {
  if (!keeps_coin_books(inst_id) || extent == SaleExtent::part) return;
  clear_entry_price_after_sale(ctx, coin_of_inst_id(inst_id));
}

Outcome<std::string> paper_order(AppContext& ctx, const std::string& side, const std::string& inst_id,
                                 const std::string& sz, const std::string& ord_type, const std::string& px,
                                 SaleExtent extent) {
  const double price = fetch_last_price(ctx, inst_id).value_or(0);
  append_bot_log(ctx, fill("[PAPER] {} {} sz={} @ ${}", {side, inst_id, sz, format_fixed(price, 4)}));
  count_coin_order(ctx, side, inst_id);
  if (side == "sell") {
    close_books(ctx, inst_id, extent);
  } else if (side == "buy" && price > 0 && keeps_coin_books(inst_id)) {
    record_buy_entry_price(ctx, coin_of_inst_id(inst_id), price);
  }
  Json record = {{"ordType", ord_type}, {"paper", true}, {"px", px},
                 {"side", side},        {"symbol", inst_id}, {"sz", sz}, {"time", time_now(ctx)}};
  ctx.recent_orders.with([&](BoundedList<Json>& list) { list.push(std::move(record)); });
  return fill("[PAPER] {} {} sz={}", {side, inst_id, sz});
}

Outcome<std::string> live_order(AppContext& ctx, const ApiKeys& keys, const std::string& side,
                                const std::string& inst_id, const std::string& sz, const std::string& ord_type,
                                const std::string& px, const std::string& body, SaleExtent extent) {
  ExchangeReply sent = signed_call(ctx, keys, "POST", "/api/v5/trade/order", body, 15);
  if (!sent.ok()) {
    Failure failure = sent.worded("Order request failed: {}").failure();
    const bool went_out = sent.fault == ExchangeReply::Fault::transport && sent.request_sent;
    // An unreadable refusal (4xx) is still a refusal.
    const bool unreadable = sent.fault == ExchangeReply::Fault::not_json && (sent.status < 400 || sent.status >= 500);
    if (went_out || unreadable) {
      return outcome_unknown(ctx, side, inst_id, std::move(failure.text));
    }
    return failure;
  }
  const Json& reply = sent.value;

  if (!is_text(reply, "code", "0")) {
    const std::string reason = refusal_reason(reply);
    if (names_a_restriction(reason)) add_to_do_not_trade(ctx, inst_id);
    std::string refused = fill("Order failed ({}): {}", {inst_id, reason});
    if (sent.status >= 500) return outcome_unknown(ctx, side, inst_id, std::move(refused));
    return fail(std::move(refused));
  }
  count_coin_order(ctx, side, inst_id);

  Json record = {{"side", side}, {"symbol", inst_id}, {"sz", sz}, {"time", time_now(ctx)}};
  // Readers of the list wait until the order's books are written, so that nobody sees
  // the order without its entry price.
  ctx.recent_orders.with([&](BoundedList<Json>& list) {
    list.push(std::move(record));
    if (side == "sell") {
      close_books(ctx, inst_id, extent);
      return;
    }
    if (side != "buy" || !keeps_coin_books(inst_id)) return;
    const std::string coin = coin_of_inst_id(inst_id);
    const double price = fetch_last_price(ctx, inst_id).value_or(0);
    const std::uint64_t generation = record_buy_entry_price(ctx, coin, price);
    if (std::optional<std::string> ord_id = order_id_of(reply)) {
      start_fill_watcher(ctx, FillWatch{clone_api_keys(keys), inst_id, *ord_id, ord_type, px, coin, generation});
    }
  });
  return fill("Order {} {} sz={}", {side, inst_id, sz});
}

}  // namespace

bool keeps_coin_books(const std::string& inst_id) { return inst_id.ends_with("-USDT"); }

Outcome<std::string> live_order_body(const std::string& side, const std::string& inst_id, const std::string& sz,
                                     const std::string& ord_type, const std::string& px) {
  if (ord_type == "limit") {
    return exchange_body(R"({"side":"{}","instId":"{}","tdMode":"cash","ordType":"limit","sz":"{}","px":"{}"})",
                         {side, inst_id, sz, px});
  }
  return exchange_body(R"({"side":"{}","instId":"{}","tdMode":"cash","ordType":"{}","sz":"{}","tgtCcy":"{}"})",
                       {side, inst_id, ord_type, sz, side == "buy" ? "quote_ccy" : "base_ccy"});
}

Outcome<std::string> submit_order(AppContext& ctx, const ApiKeys& keys, const std::string& side,
                                  const std::string& inst_id, const std::string& sz, const std::string& ord_type,
                                  const std::string& px, SaleExtent extent) {
  const std::string mode = current_mode(ctx);
  if (mode == "disabled") return fail("Trading disabled");
  // Checked in paper mode too: a simulation must not accept what the exchange would
  // never be sent.
  if (!is_positive_size(sz)) {
    return fail(fill("Order not sent ({}): the size \"{}\" is not a positive number", {inst_id, sz}));
  }
  Outcome<std::string> body = live_order_body(side, inst_id, sz, ord_type, px);
  if (!body.ok()) return body.failure();
  Outcome<std::string> placed = mode == "paper"
                                     ? paper_order(ctx, side, inst_id, sz, ord_type, px, extent)
                                     : live_order(ctx, keys, side, inst_id, sz, ord_type, px, body.value(), extent);
  // Whoever sold the holding, a later buy of the coin must not trail from the old peak.
  // Taken alone, after the books' locks.
  if (placed.ok() && side == "sell" && extent == SaleExtent::whole && keeps_coin_books(inst_id)) {
    ctx.peak_prices.with([&](auto& peaks) { peaks.erase(coin_of_inst_id(inst_id)); });
  }
  return placed;
}

namespace {

// A sale from a command claims its coin like every other sale, so that it never
// overlaps one that the engine is making from the balances it read.
Outcome<std::string> submit_command_order(AppContext& ctx, const ApiKeys& keys, const std::string& side,
                                          const std::string& inst_id, const std::string& sz,
                                          const std::string& ord_type, const std::string& px) {
  if (side != "sell") return submit_order(ctx, keys, side, inst_id, sz, ord_type, px);
  std::optional<CoinClaim> claim = CoinClaim::take(ctx, coin_of_inst_id(inst_id));
  if (!claim) return fail(kCoinBusySale);
  return submit_order(ctx, keys, side, inst_id, sz, ord_type, px);
}

}  // namespace

Outcome<std::string> place_order(AppContext& ctx, const std::string& side, const std::string& inst_id,
                                 const std::string& sz) {
  Outcome<ApiKeys> keys = read_command_keys(ctx);
  if (!keys.ok()) return keys.failure();
  return submit_command_order(ctx, keys.value(), side, inst_id, sz, "market", "");
}

Outcome<std::string> convert_position(AppContext& ctx, const std::string& inst_id, const std::string& sz) {
  return place_order(ctx, "sell", inst_id, sz);
}

Outcome<std::string> place_advanced_order(AppContext& ctx, const std::string& side, const std::string& inst_id,
                                          const std::string& sz, const std::string& ord_type, const std::string& px) {
  Outcome<ApiKeys> keys = read_command_keys(ctx);
  if (!keys.ok()) return keys.failure();
  return submit_command_order(ctx, keys.value(), side, inst_id, sz, ord_type, px);
}

void pause_scaled(AppContext& ctx, std::chrono::milliseconds span) {
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::llround(static_cast<double>(span.count()) * ctx.pause_scale)));
}

}  // namespace korvex
