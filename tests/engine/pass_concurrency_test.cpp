// Scans, exit passes and the whole-portfolio operations take no lock across their work:
// none of them waits for a trading loop pass, and a claim per coin keeps two of them
// from selling one holding.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/exits.hpp"
#include "engine/portfolio_ops.hpp"
#include "engine/scan_cycle.hpp"
#include "engine_fixture.hpp"

namespace korvex::testing {
namespace {

using PassConcurrency = EngineTest;

// Each operation runs while a loop pass waits for the exchange's answer to its first
// request; before, each waited for the whole pass.
TEST_F(PassConcurrency, NothingWaitsForALoopPass) {
  account(Json::array({row("USDT", "1000", "1000"), row("BTC", "1", "100", "100")}));
  fake.set_default(Venue::global, kTickerPath, ticker("BTC-USDT", "100"));
  fake.set_default(Venue::global, kTickersPath, FakeReply::okx(Json::array()));
  struct Case {
    const char* what;
    std::function<Outcome<std::string>()> run;
  } cases[] = {
      {"panic sell", [&] { return panic_sell(ctx); }},
      {"force-exit", [&] { return force_exit_losers(ctx, 1); }},
      {"rotation", [&] { return rotate_strongest(ctx); }},
      {"run once", [&] { return run_once(ctx); }},
      {"a scan", [&] { return run_scan_cycle(ctx); }},
      {"an exit pass", [&]() -> Outcome<std::string> {
         Status passed = manage_positions(ctx);
         if (!passed.ok()) return passed.failure();
         return std::string("done");
       }},
  };
  for (const Case& c : cases) EXPECT_TRUE(runs_during_a_loop_pass(ctx, held, c.run)) << c.what;
}

TEST_F(PassConcurrency, OneHoldingIsNeverSoldByTwoPaths) {
  struct Case {
    const char* what;
    bool (*held)(const RecordedRequest&);  // the exit pass waits for this answer
    std::string panic;
    std::string exit_line;
  } cases[] = {
      {"the exit pass is selling it", is_order_post,
       "Panic sell executed: BTC-USDT: Skipped: another sale or buy of this coin is under way",
       "✅ SL SELL executed for BTC-USDT: Order sell BTC-USDT sz=1.00000000"},
      {"the panic sell sold it after the exit pass read the balances", is_ticker_request,
       "Panic sell executed: Order sell BTC-USDT sz=1.00000000",
       "❌ SL SELL FAILED for BTC-USDT — Skipped: sold elsewhere since the balances were read"},
  };
  account(Json::array({row("BTC", "1", "90", "100")}));
  fake.set_default(Venue::global, kTickerPath, ticker("BTC-USDT", "90"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_log();
    fake.clear_requests();
    held.arm(c.held);
    std::thread exits([&] { EXPECT_TRUE(manage_positions(ctx).ok()); });
    ASSERT_TRUE(held.wait_held());
    EXPECT_EQ(panic_sell(ctx).value(), c.panic);
    held.release();
    exits.join();
    EXPECT_TRUE(held.released_in_time());
    EXPECT_EQ(order_bodies(), std::vector<std::string>{sale_of("BTC-USDT", "1.00000000")});
    EXPECT_TRUE(logged_line(c.exit_line));
  }
}

}  // namespace
}  // namespace korvex::testing
