#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/bot_control.hpp"
#include "exchange/trading_fixture.hpp"

namespace korvex::testing {

inline constexpr const char* kTickerPath = "/api/v5/market/ticker";
inline constexpr const char* kTickersPath = "/api/v5/market/tickers";

inline bool is_order_post(const RecordedRequest& r) { return r.path() == kOrderPath && r.method == "POST"; }
inline bool is_ticker_request(const RecordedRequest& r) { return r.path() == kTickerPath; }

/// Runs `operation` while a trading loop pass waits for the answer to its first balance
/// call, then lets the pass go on and the loop end. Answers whether the operation was
/// over before the pass went on (it did not wait for the pass) and succeeded.
inline bool runs_during_a_loop_pass(AppContext& ctx, RequestHold& held,
                                    const std::function<Outcome<std::string>()>& operation) {
  // The pass must not give up on the held answer before the hold's own bound does, or
  // an operation that waited for the pass would still end before the release.
  const double time_limit_scale = ctx.time_limit_scale;
  ctx.time_limit_scale = 10;
  held.arm([](const RecordedRequest& r) { return r.path() == kBalancePath; });
  bool ran = false;
  if (start_bot(ctx).ok() && held.wait_held()) {
    Outcome<std::string> result = operation();
    held.release();
    EXPECT_TRUE(result.ok()) << result.error();
    ran = result.ok();
  }
  (void)stop_bot(ctx);
  ctx.bot_loop.wait_idle();
  ctx.time_limit_scale = time_limit_scale;
  return ran && held.released_in_time();
}

/// A trading test for the engine: the account's rows and the coins' prices scripted,
/// strategy settings stored as the page stores them.
class EngineTest : public TradingTest {
 protected:
  SettingsStore& store() { return *ctx.open_settings().value(); }

  /// Stores `settings` as the JSON text the page saves.
  void strategy(const Json& settings) { store().set("strategy_settings", Json(to_json_text(settings))); }

  /// Every balance call answers these rows.
  void account(Json rows) { fake.set_default(Venue::us, kBalancePath, balance(std::move(rows))); }

  /// The next last-price requests answer these prices, in order.
  void prices(const std::vector<std::pair<std::string, std::string>>& quotes) {
    for (const auto& [inst_id, last] : quotes) fake.enqueue(Venue::global, kTickerPath, ticker(inst_id, last));
  }

  void clear_log() {
    ctx.bot_log.with([](BoundedList<std::string>& log) { log = BoundedList<std::string>(200); });
  }

  /// A live market sale's order body.
  static std::string sale_of(const std::string& inst_id, const std::string& sz) {
    return R"({"side":"sell","instId":")" + inst_id + R"(","tdMode":"cash","ordType":"market","sz":")" + sz +
           R"(","tgtCcy":"base_ccy"})";
  }
  /// A live market buy's order body (sizes in USDT).
  static std::string buy_of(const std::string& inst_id, const std::string& sz) {
    return R"({"side":"buy","instId":")" + inst_id + R"(","tdMode":"cash","ordType":"market","sz":")" + sz +
           R"(","tgtCcy":"quote_ccy"})";
  }

  /// The placer's refusal of an order.
  static FakeReply refused(const std::string& reason) {
    return FakeReply::json(Json{{"code", "1"}, {"data", Json::array({Json{{"sCode", "51008"}, {"sMsg", reason}}})}});
  }

  std::uint32_t wins() { return ctx.win_count.copy(); }
  std::uint32_t losses() { return ctx.loss_count.copy(); }
  double pnl() { return ctx.session_pnl.copy(); }
};

}  // namespace korvex::testing
