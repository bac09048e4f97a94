// Every sale claims its coin, and a path that read the balances before another path's
// sale (or a sale whose outcome is unknown) leaves the stale row alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/exits.hpp"
#include "engine/portfolio_ops.hpp"
#include "engine_fixture.hpp"
#include "exchange/funding.hpp"
#include "exchange/order_placer.hpp"

namespace korvex::testing {
namespace {

class SaleRecheckConcurrency : public EngineTest {
 protected:
  bool logged_start(const std::string& start) {
    const std::vector<std::string> lines = logged();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
  }

  /// Runs an exit pass until the fake holds its request that `holds`, runs `meanwhile`,
  /// then lets the pass go on to its end.
  void during_exit_pass(bool (*holds)(const RecordedRequest&), const std::function<void()>& meanwhile) {
    held.arm(holds);
    std::thread pass([&] {
      Status passed = manage_positions(ctx);
      EXPECT_TRUE(passed.ok()) << passed.error();
    });
    if (held.wait_held()) meanwhile();
    held.release();
    pass.join();
    EXPECT_TRUE(held.released_in_time());
  }

  bool has_peak(const std::string& coin) {
    return ctx.peak_prices.with([&](auto& peaks) { return peaks.count(coin) > 0; });
  }
};

// The pass read SOL with its peak of 110 and waited for SOL's price; a panic sell sold
// SOL meanwhile and ended the peak. Before, the pass made it again from its old price,
// and SOL bought again at 90 was sold at once at 93 by a 15% pullback.
TEST_F(SaleRecheckConcurrency, APeakEndedBySaleDuringAPassIsNotMadeAgain) {
  account(Json::array({row("SOL", "1", "110", "100")}));
  fake.set_default(Venue::global, kTickerPath, ticker("SOL-USDT", "110"));
  ctx.peak_prices.with([](auto& peaks) { peaks["SOL"] = 110; });
  during_exit_pass(is_ticker_request, [&] { EXPECT_EQ(panic_sell(ctx).value(), "Panic sell executed: Order sell SOL-USDT sz=1.00000000"); });
  EXPECT_FALSE(has_peak("SOL"));
  EXPECT_FALSE(logged_start("📈 [AUTO-TRAIL] SOL-USDT"));

  // Bought again at 90: the next pass starts the trail from today's price.
  account(Json::array({row("SOL", "1", "93", "90")}));
  fake.set_default(Venue::global, kTickerPath, ticker("SOL-USDT", "93"));
  ASSERT_TRUE(manage_positions(ctx).ok());
  EXPECT_TRUE(logged_start("📈 [AUTO-TRAIL] SOL-USDT pnl=3.33% peak=$93.000000"));
  EXPECT_EQ(order_bodies(), std::vector<std::string>{sale_of("SOL-USDT", "1.00000000")});
}

// The panic sell's order went out and its answer was lost or a server fault: it may have
// sold BTC. The exit pass that read the balances before must not send a second sale.
TEST_F(SaleRecheckConcurrency, ASaleOfUnknownOutcomeMakesOlderRowsStale) {
  account(Json::array({row("BTC", "1", "90", "100")}));
  fake.set_default(Venue::global, kTickerPath, ticker("BTC-USDT", "90"));
  struct Case {
    const char* what;
    FakeReply answer;
    std::string panic;
  } cases[] = {
      {"a gateway's 502 page", FakeReply::html(502),
       "Panic sell executed: BTC-USDT: expected value at line 1 column 1 — the order may have gone through; "
       "check the exchange"},
      {"the connection lost after the order went out", FakeReply::connection_reset(),
       "Panic sell executed: BTC-USDT: Order request failed: Connection lost before the reply: Connection reset by "
       "peer — the order may have gone through; check the exchange"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_log();
    fake.clear_requests();
    fake.enqueue(Venue::us, kOrderPath, c.answer);
    during_exit_pass(is_ticker_request, [&] { EXPECT_EQ(panic_sell(ctx).value(), c.panic); });
    EXPECT_TRUE(logged_line("❌ SL SELL FAILED for BTC-USDT — Skipped: sold elsewhere since the balances were read"));
    EXPECT_EQ(order_bodies(), std::vector<std::string>{sale_of("BTC-USDT", "1.00000000")});
  }
}

// While the panic sell's sale of BTC waits for its answer, every other way of selling
// BTC passes it over. Before, each sent a second order, which the exchange refuses once
// the first has sold the holding.
TEST_F(SaleRecheckConcurrency, EveryWayOfSellingACoinTakesItsClaim) {
  account(Json::array({row("USDT", "10", "10"), row("BTC", "1", "97", "100")}));
  const std::string busy = "Skipped: another sale or buy of this coin is under way";
  struct Case {
    const char* what;
    std::function<std::string()> sell;
    std::string result;
    std::string line;  // in the bot log, or empty
  } cases[] = {
      {"a manual sale", [&] { return place_order(ctx, "sell", "BTC-USDT", "0.5").error(); }, busy, ""},
      {"a conversion", [&] { return convert_position(ctx, "BTC-USDT", "0.5").error(); }, busy, ""},
      {"a limit sale", [&] { return place_advanced_order(ctx, "sell", "BTC-USDT", "0.5", "limit", "99").error(); },
       busy, ""},
      {"the funding step's part sale",
       [&] { return ensure_funding(ctx, fake.keys(), {"CONVERT"}, 25).error(); },
       "Insufficient funds (Need $25.00 USDT).", "⚠️ Failed to auto-convert BTC: " + busy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_log();
    fake.clear_requests();
    held.arm(is_order_post);
    std::thread panic([&] { EXPECT_EQ(panic_sell(ctx).value(), "Panic sell executed: Order sell BTC-USDT sz=1.00000000"); });
    if (held.wait_held()) {
      EXPECT_EQ(c.sell(), c.result);
      if (!c.line.empty()) {
        EXPECT_TRUE(logged_line(c.line));
      }
    }
    held.release();
    panic.join();
    EXPECT_TRUE(held.released_in_time());
    EXPECT_EQ(order_bodies(), std::vector<std::string>{sale_of("BTC-USDT", "1.00000000")});
  }
}

}  // namespace
}  // namespace korvex::testing
