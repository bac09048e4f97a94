#include "exchange/fill_watcher.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <utility>

#include "exchange/exchange_number.hpp"
#include "exchange/market_data.hpp"
#include "exchange/request_frame.hpp"
#include "state/entry_prices.hpp"

namespace korvex {

namespace {

using Generations = std::unordered_map<std::string, std::uint64_t>;

constexpr int kPolls = 6;
constexpr std::chrono::milliseconds kPollGap{1500};

std::chrono::milliseconds scaled(const AppContext& ctx, std::chrono::milliseconds span) {
  return std::chrono::milliseconds(std::llround(static_cast<double>(span.count()) * ctx.pause_scale));
}

std::uint64_t generation_of(const Generations& generations, const std::string& coin) {
  auto it = generations.find(coin);
  return it == generations.end() ? 0 : it->second;
}

std::optional<double> fallback_price(AppContext& ctx, const FillWatch& watch) {
  if (watch.ord_type == "limit") return exchange_number(Json(watch.px));
  return fetch_last_price(ctx, watch.inst_id);
}

}  // namespace

std::optional<double> fill_price_of(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto code = reply.find("code");
  if (code == reply.end() || !code->is_string() || code->get_ref<const std::string&>() != "0") return std::nullopt;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_array() || data->empty()) return std::nullopt;
  auto price = exchange_number(data->front(), "avgPx");
  if (!price || !(*price > 0)) return std::nullopt;
  return price;
}

namespace {

/// One watch's way through its polls, a poll at a time.
class FillPolls {
 public:
  FillPolls(AppContext& ctx, FillWatch watch)
      : ctx_(ctx),
        watch_(std::move(watch)),
        path_(exchange_path("/api/v5/trade/order?instId={}&ordId={}", {watch_.inst_id, watch_.ord_id})) {}

  /// Makes the next poll and, after the last one without a fill, saves the fallback;
  /// answers the pause before the next poll, or nothing when the watch is over.
  std::optional<std::chrono::milliseconds> poll() {
    ++polls_;
    // An id that cannot go into a query leaves every poll failed, and the fallback decides.
    if (path_.ok()) {
      ExchangeReply reply = signed_call(ctx_, watch_.keys, "GET", path_.value(), "", 5);
      if (reply.ok()) {
        if (auto price = fill_price_of(reply.value)) {
          set_entry_price_unless_sold(ctx_, watch_.coin, *price, watch_.sale_generation);
          return std::nullopt;
        }
      }
    }
    if (polls_ < kPolls) return scaled(ctx_, kPollGap);
    std::optional<double> fallback = fallback_price(ctx_, watch_);
    if (fallback && *fallback > 0) set_entry_price_unless_sold(ctx_, watch_.coin, *fallback, watch_.sale_generation);
    return std::nullopt;
  }

 private:
  AppContext& ctx_;
  FillWatch watch_;
  Outcome<std::string> path_;
  int polls_ = 0;
};

}  // namespace

void watch_fill_price(AppContext& ctx, FillWatch watch) {
  FillPolls polls(ctx, std::move(watch));
  for (std::optional<std::chrono::milliseconds> pause = scaled(ctx, kPollGap); pause; pause = polls.poll()) {
    if (!ctx.watchers.pause(*pause)) return;
  }
}

void start_fill_watcher(AppContext& ctx, FillWatch watch) {
  auto polls = std::make_shared<FillPolls>(ctx, std::move(watch));
  ctx.watchers.start(scaled(ctx, kPollGap), [polls] { return polls->poll(); });
}

std::uint64_t record_buy_entry_price(AppContext& ctx, const std::string& coin, double price) {
  return ctx.sale_generations.with([&](Generations& generations) {
    if (price > 0) set_entry_price_override(ctx, coin, price, PurchaseMark::add);
    return generation_of(generations, coin);
  });
}

void clear_entry_price_after_sale(AppContext& ctx, const std::string& coin) {
  ctx.sale_generations.with([&](Generations& generations) {
    ++generations[coin];
    set_entry_price_override(ctx, coin, 0, PurchaseMark::remove);
  });
}

bool set_entry_price_unless_sold(AppContext& ctx, const std::string& coin, double price, std::uint64_t generation) {
  return ctx.sale_generations.with([&](Generations& generations) {
    if (generation_of(generations, coin) != generation) return false;
    set_entry_price_override(ctx, coin, price);
    return true;
  });
}

}  // namespace korvex
