#include "exchange/market_data.hpp"

#include "exchange/exchange_number.hpp"
#include "exchange/request_frame.hpp"

namespace korvex {

namespace {

constexpr double kDefaultLimit = 0.0001;

// A public read handed on as text: an exchange error in the JSON is still a success.
Outcome<std::string> pass_through(AppContext& ctx, const Outcome<std::string>& path, int limit_seconds,
                                  std::string_view transport_template) {
  if (!path.ok()) return path.failure();
  auto reply = public_call(ctx, ctx.endpoints.global, path.value(), limit_seconds).worded(transport_template);
  if (!reply.ok()) return reply.failure();
  return to_json_text(reply.value());
}

// The first element of a reply's non-empty "data" list, if there is one.
const Json* first_data_row(const Json& reply) {
  if (!reply.is_object()) return nullptr;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array() || data->empty()) return nullptr;
  return &data->front();
}

double limit_of(const Json& record, const char* name) {
  return exchange_number(record, name).value_or(kDefaultLimit);
}

}  // namespace

Outcome<std::string> get_universe(AppContext& ctx) {
  return pass_through(ctx, std::string("/api/v5/market/tickers?instType=SPOT&limit=200"), 5,
                      "Universe request failed: {}");
}

Outcome<std::string> get_tickers(AppContext& ctx) {
  return pass_through(ctx, std::string("/api/v5/market/tickers?instType=SPOT&limit=100"), 5,
                      "HTTP request failed: {}");
}

Outcome<std::string> get_order_book(AppContext& ctx, const std::string& symbol) {
  return pass_through(ctx, exchange_path("/api/v5/market/books?instId={}&sz=20", {symbol}), 8,
                      "HTTP request failed: {}");
}

Outcome<std::string> get_ohlcv(AppContext& ctx, const std::string& symbol, const std::string& bar) {
  return pass_through(ctx, exchange_path("/api/v5/market/candles?instId={}&bar={}&limit=100", {symbol, bar}), 8,
                      "HTTP request failed: {}");
}

std::optional<double> fetch_last_price(AppContext& ctx, const std::string& inst_id) {
  auto path = exchange_path("/api/v5/market/ticker?instId={}", {inst_id});
  if (!path.ok()) return std::nullopt;
  auto reply = public_call(ctx, ctx.endpoints.global, path.value(), 5);
  if (!reply.ok()) return std::nullopt;
  const Json* row = first_data_row(reply.value);
  if (!row || !row->is_object() || row->empty()) return std::nullopt;
  return exchange_number(*row, "last");
}

InstrumentSpec fetch_instrument_spec(AppContext& ctx, const std::string& inst_id) {
  auto cached = ctx.instrument_cache.with([&](auto& cache) -> std::optional<InstrumentSpec> {
    auto it = cache.find(inst_id);
    if (it == cache.end()) return std::nullopt;
    return it->second;
  });
  if (cached) return *cached;

  InstrumentSpec limits{inst_id, kDefaultLimit, kDefaultLimit, kDefaultLimit};
  auto path = exchange_path("/api/v5/public/instruments?instType=SPOT&instId={}", {inst_id});
  if (!path.ok()) return limits;
  // The cache lock is never held across a request; two threads that miss together both
  // ask, and the later answer stays.
  for (const std::string* endpoint : {&ctx.endpoints.us, &ctx.endpoints.global}) {
    auto reply = public_call(ctx, *endpoint, path.value(), 3);
    if (!reply.ok()) continue;
    const Json* record = first_data_row(reply.value);
    if (!record) continue;
    if (record->is_object()) {
      limits.min_sz = limit_of(*record, "minSz");
      limits.lot_sz = limit_of(*record, "lotSz");
      limits.tick_sz = limit_of(*record, "tickSz");
    }
    ctx.instrument_cache.with([&](auto& cache) { cache[inst_id] = limits; });
    return limits;
  }
  return limits;
}

}  // namespace korvex
